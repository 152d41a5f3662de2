// libFuzzer harness for what the live page's server reads from a request: the request's bytes
// through the HTTP parser held to the server's limits, the target's path, the media type, the
// Host names, the route and unit name of a path, the trend query, the control command's body,
// the origin headers, the token and the listen address. None may crash, and what they accept
// must be what the server and the unit can take.
#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>

#include "fuzz/harness.h"
#include "tools/web/http_head.h"
#include "tools/web/http_rules.h"
#include "tools/web/request.h"

namespace {

// The bytes as a connection delivers them (in pieces of a size the input picks), parsed request
// after request as a pipelining client sends them: each one read stays within the limits, each
// refusal is one of the server's, with a one-line reason.
void parse_requests(const std::string& bytes) {
  if (bytes.empty()) return;
  const size_t piece = 1 + static_cast<unsigned char>(bytes[0]) % 64;
  size_t at = 1;
  std::string pending;
  for (int requests = 0; requests < 8; ++requests) {
    web::RequestParser parser;
    web::limit(parser);
    size_t head_bytes = 0;
    boost::system::error_code ec;
    while (!parser.is_done()) {
      if (pending.empty()) {
        if (at >= bytes.size()) return;  // the client sent no more
        pending = bytes.substr(at, piece);
        at += pending.size();
      }
      const bool in_head = !parser.is_header_done();
      const size_t used = parser.put(boost::asio::buffer(pending), ec);
      if (in_head) head_bytes += used;
      if (ec == boost::beast::http::error::need_more) {
        // Beast takes a head only whole: keep what it left and add the next piece to it.
        if (at >= bytes.size()) return;
        pending += bytes.substr(at, piece);
        at += piece;
        ec = {};
        continue;
      }
      pending.erase(0, used);
      if (ec) {
        const web::Refusal r = web::refusal_for(ec);
        FUZZ_CHECK(r.status == 400 || r.status == 413 || r.status == 431);
        FUZZ_CHECK(!r.reason.empty() && r.reason.find('\n') == std::string::npos);
        return;
      }
    }
    FUZZ_CHECK(head_bytes <= web::kMaxHead);
    const auto& req = parser.get();
    FUZZ_CHECK(req.body().size() <= web::kMaxBody);
    std::string path;
    if (web::target_path(std::string(req.target()), path)) FUZZ_CHECK(!path.empty() && path[0] == '/');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;

  const web::Route r = web::route(text);
  if (r.kind != web::Route::Kind::not_found && !r.unit.empty() && !r.bad_name)
    FUZZ_CHECK(web::valid_unit_name(r.unit));

  web::TrendQuery q;
  if (web::parse_trend_query(text, q, error)) {
    FUZZ_CHECK(!q.signal.empty() && q.signal.size() <= web::kMaxSignalName);
    FUZZ_CHECK(q.points >= 1 && q.points <= web::kMaxTrendPoints);
  }

  site::ControlCommand c;
  if (web::parse_control_body(text, c, error)) {
    // Only on, off, or a command by signal id (a set-point whose value fits a register, or a
    // signal command): {"signal_id":"<up to 32 digits>","SetValue":"6553.5"} at the longest.
    FUZZ_CHECK(c.code == 100 || c.code == 102 || c.code == 310);
    FUZZ_CHECK((c.code == 310) == !c.input.empty());
    FUZZ_CHECK(c.input.size() <= 70);
  } else {
    FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos);
  }

  const size_t third = size / 3;
  web::same_origin(text.substr(0, third), text.substr(third, third), text.substr(2 * third), "", error);
  std::string token;
  if (web::bearer_token(text, token)) web::token_matches(token, "fuzz-token");
  std::string host;
  int port = -1;
  if (web::parse_listen(text, host, port, error)) FUZZ_CHECK(port >= 0 && port <= 65535);
  web::is_loopback(text);

  parse_requests(text);
  web::json_media_type(text);
  if (web::valid_host_name(text)) {
    // Every name the server is told to answer to comes back in its list, with the port.
    const auto hosts = web::allowed_hosts("192.0.2.1", 8443, {text}, true);
    bool found = false;
    for (const std::string& h : hosts) found |= h == (text.find(':') != std::string::npos && text[0] != '[' ? "[" + text + "]" : text) + ":8443";
    FUZZ_CHECK(found);
  }
  std::string path;
  if (web::target_path(text, path)) FUZZ_CHECK(!path.empty() && path[0] == '/');
  std::string decoded;
  web::url_decode(text, decoded);
  return 0;
}
