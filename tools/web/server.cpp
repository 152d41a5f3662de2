#include "tools/web/server.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include <httplib.h>

#include "tools/web/assets.h"
#include "tools/web/request.h"

namespace web {

namespace {

const char* const kJson = "application/json; charset=utf-8";

// What a control command came to, shared between the waiting request and the line's callback
// (which may run after the request gave up waiting).
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  site::ControlOutcome outcome;
};

std::string host_with_port(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

struct Server::Impl {
  WebOutput& output;
  site::ControlGate& gate;
  ServerOptions options;
  httplib::Server http;
  std::thread thread;
  int port = 0;
  std::set<std::string> allowed_hosts;  // empty: any Host (listening off the loopback)
  std::atomic<size_t> event_clients{0};
  std::atomic<bool> stopping{false};

  Impl(WebOutput& o, site::ControlGate& g, ServerOptions opts)
      : output(o), gate(g), options(std::move(opts)) {}

  void refuse(httplib::Response& res, int status, const std::string& reason, bool api) {
    res.status = status;
    if (api) {
      Json::Value e;
      e["error"] = reason;
      res.set_content(WebOutput::text(e) + "\n", kJson);
    } else {
      res.set_content(reason + "\n", "text/plain; charset=utf-8");
    }
  }

  void json(httplib::Response& res, const Json::Value& v) {
    res.set_content(WebOutput::text(v) + "\n", kJson);
  }

  void dispatch(const httplib::Request& req, httplib::Response& res) {
    // The page's own files only, no framing by other sites, no guessing of content types.
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' data:; style-src 'self'; "
                   "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "same-origin");
    res.set_header("Cache-Control", "no-store");

    const bool api = req.path.compare(0, 5, "/api/") == 0;
    // A loopback server answers only to loopback names, so that a web site whose name is made
    // to resolve to 127.0.0.1 cannot read it from a browser on this machine.
    if (!allowed_hosts.empty() && allowed_hosts.count(req.get_header_value("Host")) == 0)
      return refuse(res, 421, "this server answers only to " + *allowed_hosts.begin(), api);

    const Route r = route(req.path);
    if (r.kind == Route::Kind::not_found) return refuse(res, 404, "no such page: " + one_line(req.path, 80), api);
    if (!method_allowed(r.kind, req.method)) {
      res.set_header("Allow", allowed_methods(r.kind));
      return refuse(res, 405, "method " + one_line(req.method, 16) + " is not allowed here (allowed: " +
                                  allowed_methods(r.kind) + ")", api);
    }
    if (r.bad_name) return refuse(res, 400, "unit names are 1..64 of A-Z a-z 0-9 _ . -", api);
    const bool unit_route = !r.unit.empty();
    if (unit_route && !output.has_unit(r.unit)) return refuse(res, 404, "no unit named " + r.unit, api);

    using K = Route::Kind;
    switch (r.kind) {
      case K::site_page: return asset(res, "site.html");
      case K::unit_page: return asset(res, "unit.html");
      case K::asset: return asset(res, r.asset);
      case K::api_units: {
        Json::Value v = output.units_json();
        v["control"] = options.allow_control;
        v["frames"] = options.frames;
        return json(res, v);
      }
      case K::api_signals: return signals(res);
      case K::api_unit: {
        Json::Value v;
        output.unit_json(r.unit, v);
        v["control"] = options.allow_control;
        if (!options.frames) v["frames"] = Json::Value();
        return json(res, v);
      }
      case K::api_document: {
        const auto doc = output.document(r.unit);
        if (!doc) return refuse(res, 503, "no cycle of unit " + r.unit + " has completed yet", api);
        return res.set_content(*doc, kJson);
      }
      case K::api_trend: return trend(req, res, r.unit);
      case K::api_events: return events(res);
      case K::api_control: return control(req, res, r.unit);
      case K::not_found: break;
    }
    refuse(res, 404, "no such page", api);
  }

  void asset(httplib::Response& res, const std::string& name) {
    const Asset* a = find_asset(name);
    if (a == nullptr) return refuse(res, 404, "no such file: " + one_line(name, 80), false);
    res.set_content(reinterpret_cast<const char*>(a->data), a->size, a->type);
  }

  void signals(httplib::Response& res) {
    Json::Value list(Json::arrayValue);
    static const char* const kKinds[] = {"status", "analogue", "alarm"};
    for (const SignalInfo& s : signal_catalog()) {
      Json::Value j;
      j["name"] = s.name;
      j["kind"] = kKinds[static_cast<int>(s.kind)];
      j["section"] = section_title(s.section);
      if (s.kind == SignalKind::analogue) {
        j["divisor"] = s.divisor;
        j["counter"] = s.counter;
      }
      list.append(j);
    }
    Json::Value v;
    v["signals"] = list;
    Json::Value sections(Json::arrayValue);
    for (int i = 0; i < kSectionCount; ++i) sections.append(section_title(static_cast<Section>(i)));
    v["sections"] = sections;
    json(res, v);
  }

  void trend(const httplib::Request& req, httplib::Response& res, const std::string& unit) {
    TrendQuery q;
    std::string error;
    if (!parse_trend_query(raw_query(req.target), q, error)) return refuse(res, 400, error, true);
    const int s = find_signal(q.signal);
    if (s < 0 || signal_catalog()[s].kind != SignalKind::analogue)
      return refuse(res, 404, "no analogue signal of that name", true);
    Json::Value v;
    if (!output.trend(unit, s, q.points, v, error)) return refuse(res, 500, error, true);
    json(res, v);
  }

  void events(httplib::Response& res) {
    if (++event_clients > options.max_event_clients) {
      --event_clients;
      return refuse(res, 503, "too many pages are listening; close one and reload", true);
    }
    EventHub& hub = output.events();
    auto position = std::make_shared<uint64_t>(hub.position());
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, &hub, position](size_t, httplib::DataSink& sink) {
          if (stopping) return false;
          std::string out;
          if (!hub.next(*position, out, std::chrono::seconds(15))) return false;
          if (out.empty()) out = ": keep-alive\n\n";  // lets a dead connection be found
          return sink.write(out.data(), out.size());
        },
        [this](bool) { --event_clients; });
  }

  void control(const httplib::Request& req, httplib::Response& res, const std::string& unit) {
    std::string error;
    if (!options.allow_control)
      return refuse(res, 403, "control is off: start serve with --allow-control", true);
    if (!same_origin(req.get_header_value("Host"), req.get_header_value("Origin"),
                     req.get_header_value("Referer"), req.get_header_value("Sec-Fetch-Site"), error))
      return refuse(res, 403, error, true);
    std::string token;
    if (!req.has_header("Authorization")) {
      res.set_header("WWW-Authenticate", "Bearer");
      return refuse(res, 401, "control needs the header Authorization: Bearer TOKEN", true);
    }
    if (!bearer_token(req.get_header_value("Authorization"), token) ||
        !token_matches(token, options.token))
      return refuse(res, 403, "wrong token", true);
    const std::string type = req.get_header_value("Content-Type");
    if (type.compare(0, 16, "application/json") != 0)
      return refuse(res, 415, "the body must be application/json", true);
    site::ControlCommand command;
    if (!parse_control_body(req.body, command, error)) return refuse(res, 400, error, true);
    command.unit = unit;

    auto pending = std::make_shared<Pending>();
    if (!gate.submit(command, [pending](const site::ControlOutcome& o) {
          {
            std::lock_guard<std::mutex> lock(pending->mutex);
            pending->outcome = o;
            pending->done = true;
          }
          pending->cv.notify_all();
        }, error))
      return refuse(res, 503, error.empty() ? "the unit's line is not taking commands" : error, true);

    std::unique_lock<std::mutex> lock(pending->mutex);
    const auto deadline = std::chrono::steady_clock::now() + options.control_timeout;
    while (!pending->done && !stopping && std::chrono::steady_clock::now() < deadline)
      pending->cv.wait_for(lock, std::chrono::milliseconds(100));
    if (!pending->done)
      return refuse(res, 504, "no answer from the unit's line in time; the command may still be carried", true);
    const site::ControlOutcome o = pending->outcome;
    lock.unlock();
    Json::Value v;
    v["unit"] = unit;
    v["command"] = command.label;
    v["accepted"] = o.accepted;
    v["answered"] = o.answered;
    v["confirmed"] = o.confirmed;
    v["status"] = o.status;
    v["reason"] = o.reason;
    // The unit's refusal is an answer from upstream: the page shows the status word either way.
    res.status = o.confirmed ? 200 : 502;
    json(res, v);
  }
};

Server::Server(WebOutput& output, site::ControlGate& gate, ServerOptions options)
    : impl_(std::make_unique<Impl>(output, gate, std::move(options))) {}

Server::~Server() { stop(); }

bool Server::start(std::string& error) {
  Impl& m = *impl_;
  if (!is_loopback(m.options.host) && m.options.token.empty()) {
    error = "listening on " + m.options.host + " (off the loopback) needs --token TOKEN";
    return false;
  }
  const size_t threads = m.options.max_event_clients + 16;
  m.http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, with which a second server
  // binds a port already in use and the two share its connections instead of failing.
  m.http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  m.http.set_payload_max_length(kMaxBody);
  m.http.set_read_timeout(10, 0);
  m.http.set_write_timeout(10, 0);
  // An idle keep-alive connection holds a worker until it times out: short, so a stop is quick.
  m.http.set_keep_alive_timeout(1);
  auto handler = [&m](const httplib::Request& req, httplib::Response& res) { m.dispatch(req, res); };
  m.http.Get(".*", handler);
  m.http.Post(".*", handler);
  m.http.Put(".*", handler);
  m.http.Delete(".*", handler);
  m.http.Patch(".*", handler);
  m.http.Options(".*", handler);
  m.http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("{\"error\":\"internal error\"}\n", kJson);
  });

  const std::string where = host_with_port(m.options.host, m.options.port);
  if (m.options.port == 0) {
    m.port = m.http.bind_to_any_port(m.options.host);
    if (m.port <= 0) m.port = 0;
  } else if (m.http.bind_to_port(m.options.host, m.options.port)) {
    m.port = m.options.port;
  }
  if (m.port == 0) {
    error = "cannot listen on " + where + ": the port is in use or the address is not this "
            "machine's; pick another with --listen ADDR:PORT (port 0 picks a free one)";
    return false;
  }
  if (is_loopback(m.options.host)) {
    const std::string p = std::to_string(m.port);
    m.allowed_hosts = {"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p,
                       host_with_port(m.options.host, m.port)};
  }
  m.thread = std::thread([&m] { m.http.listen_after_bind(); });
  // stop() closes the listening socket only once the loop runs: wait for it, or a stop that
  // comes at once would leave the loop in accept() for ever.
  for (int i = 0; i < 5000 && !m.http.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

int Server::port() const { return impl_->port; }

std::string Server::url() const {
  return "http://" + host_with_port(impl_->options.host, impl_->port) + "/";
}

void Server::stop() {
  Impl& m = *impl_;
  m.stopping = true;
  m.output.events().close();
  m.http.stop();
  if (m.thread.joinable()) m.thread.join();
}

bool random_token(std::string& token, std::string& error) {
  unsigned char bytes[32];
  FILE* f = std::fopen("/dev/urandom", "rb");
  const bool ok = f != nullptr && std::fread(bytes, 1, sizeof bytes, f) == sizeof bytes;
  if (f != nullptr) std::fclose(f);
  if (!ok) {
    error = "cannot read /dev/urandom to make a control token; give one with --token";
    return false;
  }
  static const char* const kHex = "0123456789abcdef";
  token.clear();
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return true;
}

}  // namespace web
