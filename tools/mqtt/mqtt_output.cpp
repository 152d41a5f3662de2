#include "tools/mqtt/mqtt_output.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <mosquitto.h>

#include "tools/mqtt/control_message.h"
#include "tools/mqtt/payloads.h"

namespace mqtt {

namespace {

// Alarm events handed to libmosquitto and not yet acknowledged, at most: the rest wait here in
// order, so a long backlog never sits in the library where it cannot be counted.
constexpr size_t kReliableWindow = 100;
// After a reconnection the library first sends again what it had in flight; ours wait for those
// acknowledgements so that the order holds, but never longer than this.
constexpr auto kResendWait = std::chrono::seconds(15);

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string refusal_text(int rc, const MqttConfig& config, const std::string& where) {
  const std::string broker = "the broker at " + where;
  switch (rc) {
    case 1: return broker + " does not accept MQTT 3.1.1";
    case 2: return broker + " refused the client id " + config.client_id;
    case 3: return broker + " is unavailable";
    case 4:
    case 5: return broker + " refused the user name or password";
    default: return broker + " refused the connection (code " + std::to_string(rc) + ")";
  }
}

}  // namespace

struct MqttOutput::Core : std::enable_shared_from_this<MqttOutput::Core> {
  struct Reliable {
    std::string topic;
    std::string payload;
    int unit = -1;   // the unit whose alarm this is; -1 for a control answer
  };
  enum class Kind { state, document, link };
  struct Unit {
    std::string name;
    std::string base;  // {p}/{site}/{unit}
    UnitState state;
    std::set<std::string> active;  // alarm ids raised and not cleared
    bool state_pending = false;    // changed since the last state published
    bool state_due = false;        // and to be published now
    bool state_stamped = false;
    site::WallClock::time_point last_state;
    std::shared_ptr<const std::string> document;
    bool document_pending = false;
    bool document_due = false;
    bool document_stamped = false;
    site::WallClock::time_point last_document;
    std::shared_ptr<const std::vector<site::BlockStats>> link;
    site::WallClock::time_point link_time;
    bool link_pending = false;
    bool link_due = false;
    bool link_stamped = false;
    site::WallClock::time_point last_link;
    // A retained message of each kind handed to the library and not yet written to the socket:
    // another waits for it, so the library never holds more than one per unit and kind.
    bool busy[3] = {false, false, false};
    long messages = 0;
    long bytes = 0;
  };

  MqttConfig config;
  site::SiteInfo site;
  site::ControlGate* gate = nullptr;
  std::string status_topic;

  mutable std::mutex mu;
  std::condition_variable changed;
  mosquitto* mosq = nullptr;
  bool running = false;
  bool loop_started = false;
  std::thread starter;  // retries the first connection while the broker cannot be reached
  bool connected = false;
  bool ever_connected = false;
  bool refused = false;
  bool stale = false;  // the library still resends the last connection's alarm events
  std::chrono::steady_clock::time_point connected_at;
  std::string error;
  std::string last_logged;
  std::mutex log_mu;           // guards the three below
  std::string last_log_error;  // the library's last error line
  std::string tls_failure;
  bool tls_failure_said = false;
  std::atomic<bool> tls_failed{false};
  std::atomic<bool> ever_connected_flag{false};
  bool backlog_full_logged = false;
  std::deque<Reliable> reliable;
  std::set<int> reliable_mids;
  std::map<int, std::pair<int, Kind>> retained_mids;
  int offline_mid = -1;
  bool offline_acked = false;
  std::vector<Unit> units;
  std::unordered_map<std::string, int> unit_index;
  std::unordered_map<std::string, int> control_topics;
  size_t subscriptions = 0;  // control topics the broker granted on this connection
  long dropped_alarms = 0;
  long messages = 0;
  long bytes = 0;

  void log(const std::string& line) {
    if (config.log) config.log(line);
    else std::fprintf(stderr, "velmora-host: mqtt: %s\n", line.c_str());
  }
  // A problem said once while it lasts, not at every attempt.
  void log_once(const std::string& line) {
    if (line == last_logged) return;
    last_logged = line;
    log(line);
  }

  std::string where() const { return config.host + ":" + std::to_string(config.port); }

  void count(int unit, const std::string& topic, size_t payload) {
    ++messages;
    bytes += static_cast<long>(topic.size() + payload);
    if (unit >= 0) {
      ++units[static_cast<size_t>(unit)].messages;
      units[static_cast<size_t>(unit)].bytes += static_cast<long>(topic.size() + payload);
    }
  }

  // Hands what may go now to the library; with `mu` held.
  void pump() {
    if (mosq == nullptr || !connected) return;
    if (stale && std::chrono::steady_clock::now() - connected_at > kResendWait) stale = false;
    while (!stale && !reliable.empty() && reliable_mids.size() < kReliableWindow) {
      const Reliable& r = reliable.front();
      int mid = 0;
      const int rc = mosquitto_publish(mosq, &mid, r.topic.c_str(),
                                       static_cast<int>(r.payload.size()), r.payload.data(), 1,
                                       false);
      if (rc != MOSQ_ERR_SUCCESS) break;
      reliable_mids.insert(mid);
      count(r.unit, r.topic, r.payload.size());
      reliable.pop_front();
    }
    for (size_t i = 0; i < units.size(); ++i) {
      Unit& u = units[i];
      if (u.state_due && !u.busy[0]) {
        if (publish_retained(static_cast<int>(i), Kind::state, u.base + "/state",
                             state_json(u.state)))
          u.state_due = false;
      }
      if (u.document_due && !u.busy[1] && u.document) {
        if (publish_retained(static_cast<int>(i), Kind::document, u.base + "/document",
                             *u.document))
          u.document_due = false;
      }
      if (u.link_due && !u.busy[2] && u.link) {
        if (publish_retained(static_cast<int>(i), Kind::link, u.base + "/link",
                             link_json(u.link_time, *u.link)))
          u.link_due = false;
      }
    }
  }

  bool publish_retained(int unit, Kind kind, const std::string& topic, const std::string& text) {
    int mid = 0;
    const int rc = mosquitto_publish(mosq, &mid, topic.c_str(), static_cast<int>(text.size()),
                                     text.data(), 0, true);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    units[static_cast<size_t>(unit)].busy[static_cast<int>(kind)] = true;
    retained_mids[mid] = {unit, kind};
    count(unit, topic, text.size());
    return true;
  }

  // Every retained message of every unit written to the socket, none waiting its turn.
  bool retained_settled() const {
    for (const Unit& u : units) {
      if (u.busy[0] || u.busy[1] || u.busy[2]) return false;
      if (u.state_due || (u.document_due && u.document) || (u.link_due && u.link)) return false;
    }
    return true;
  }

  void queue_reliable(Reliable r) {
    if (reliable.size() >= config.alarm_backlog) {
      // The present matters more than the oldest history: the oldest event goes.
      const Reliable& oldest = reliable.front();
      if (oldest.unit >= 0) {
        ++dropped_alarms;
        Unit& u = units[static_cast<size_t>(oldest.unit)];
        ++u.state.alarm_events_dropped;
        u.state_pending = u.state_due = true;
      }
      reliable.pop_front();
      if (!backlog_full_logged) {
        backlog_full_logged = true;
        log("the backlog of alarm events is full (" + std::to_string(config.alarm_backlog) +
            "): the oldest are dropped and counted in each unit's state");
      }
    }
    reliable.push_back(std::move(r));
  }

  // A retained kind published now when `urgent` or its interval has passed since the last one.
  static bool due(bool urgent, bool& stamped, site::WallClock::time_point& last,
                  site::WallClock::time_point now, double interval_s) {
    const bool passed = !stamped || now < last ||
                        std::chrono::duration<double>(now - last).count() >= interval_s;
    if (!urgent && !passed) return false;
    stamped = true;
    last = now;
    return true;
  }

  void on_event(const site::UnitEvent& e) {
    const auto found = unit_index.find(e.unit);
    if (found == unit_index.end()) return;
    const int index = found->second;
    Unit& u = units[static_cast<size_t>(index)];
    bool urgent = false;
    switch (e.kind) {
      case site::UnitEvent::Kind::cycle_completed:
        urgent = !u.state.online;
        u.state.online = true;
        u.state.has_cycle = true;
        u.state.last_cycle = e.time;
        ++u.state.cycles_completed;
        u.state_pending = true;
        if (e.document && (!u.document || *u.document != *e.document)) {
          u.document = e.document;
          u.document_pending = true;
        }
        break;
      case site::UnitEvent::Kind::cycle_broken:
        ++u.state.cycles_broken;
        u.state_pending = true;
        break;
      case site::UnitEvent::Kind::alarm: {
        if (e.raised) u.active.insert(e.alarm_id);
        else u.active.erase(e.alarm_id);
        urgent = static_cast<long>(u.active.size()) != u.state.active_alarms;
        u.state.active_alarms = static_cast<long>(u.active.size());
        u.state_pending = true;
        queue_reliable(Reliable{u.base + "/alarm", alarm_json(e), index});
        break;
      }
      case site::UnitEvent::Kind::online:
      case site::UnitEvent::Kind::offline:
        urgent = u.state.online != (e.kind == site::UnitEvent::Kind::online);
        u.state.online = e.kind == site::UnitEvent::Kind::online;
        u.state_pending = true;
        break;
      case site::UnitEvent::Kind::history_failed:
        break;  // the console and the journal say so; the unit's state follows its cycles
      case site::UnitEvent::Kind::link_stats:
        if (e.link) {
          u.link = e.link;
          u.link_time = e.time;
          u.link_pending = true;
        }
        break;
      case site::UnitEvent::Kind::control_result:
        break;  // our own commands are answered through the gate's callback
    }
    if (u.state_pending && due(urgent, u.state_stamped, u.last_state, e.time,
                               config.state_interval_s)) {
      u.state_pending = false;
      u.state_due = true;
    }
    if (u.document_pending && due(false, u.document_stamped, u.last_document, e.time,
                                  config.document_interval_s)) {
      u.document_pending = false;
      u.document_due = true;
    }
    if (u.link_pending && due(false, u.link_stamped, u.last_link, e.time,
                              config.link_interval_s)) {
      u.link_pending = false;
      u.link_due = true;
    }
    pump();
  }

  // --- libmosquitto's thread ---

  void on_connect(int rc) {
    std::lock_guard<std::mutex> lock(mu);
    if (rc != 0) {
      // "Unavailable" passes (a broker starting or shedding load); the others stay until the
      // gateway's configuration changes.
      refused = rc != 3;
      error = refusal_text(rc, config, where());
      log_once(error);
      changed.notify_all();
      return;
    }
    const bool again = ever_connected;
    connected = true;
    ever_connected = true;
    ever_connected_flag = true;
    refused = false;
    error.clear();
    connected_at = std::chrono::steady_clock::now();
    last_logged.clear();
    backlog_full_logged = false;
    const size_t waiting = reliable.size() + reliable_mids.size();
    log((again ? "connected again to " : "connected to ") + where() +
        (waiting ? " (" + std::to_string(waiting) + " alarm events to deliver)" : ""));
    mosquitto_publish(mosq, nullptr, status_topic.c_str(), 6, "online", 1, true);
    count(-1, status_topic, 6);
    if (config.allow_control) {
      for (const auto& t : control_topics) mosquitto_subscribe(mosq, nullptr, t.first.c_str(), 1);
    }
    // What the broker retains may be older than what we hold: everything once more.
    for (Unit& u : units) {
      u.state_due = u.state_stamped;
      u.document_due = static_cast<bool>(u.document);
      u.link_due = static_cast<bool>(u.link);
    }
    pump();
    changed.notify_all();
  }

  void on_disconnect(int rc) {
    std::lock_guard<std::mutex> lock(mu);
    const bool was = connected;
    connected = false;
    subscriptions = 0;
    // Unsent retained messages are discarded by the library on reconnection; the latest of
    // each is published again then.
    retained_mids.clear();
    for (Unit& u : units) u.busy[0] = u.busy[1] = u.busy[2] = false;
    stale = !reliable_mids.empty();
    if (rc == MOSQ_ERR_TLS) {
      refused = true;
      std::lock_guard<std::mutex> log_lock(log_mu);
      error = "the TLS handshake with the broker at " + where() + " failed" +
              (last_log_error.empty() ? "" : ": " + last_log_error);
      log_once(error);
    } else if (was && running) {
      error = "lost the broker at " + where() + "; reconnecting";
      log_once(error);
    }
    changed.notify_all();
  }

  void on_publish(int mid) {
    std::lock_guard<std::mutex> lock(mu);
    if (mid == offline_mid) offline_acked = true;
    const auto retained = retained_mids.find(mid);
    if (retained != retained_mids.end()) {
      units[static_cast<size_t>(retained->second.first)]
          .busy[static_cast<int>(retained->second.second)] = false;
      retained_mids.erase(retained);
    } else if (reliable_mids.erase(mid) > 0 && reliable_mids.empty()) {
      stale = false;
    }
    pump();
    changed.notify_all();
  }

  std::string connect_error(int rc) const {
    return "cannot reach the broker at " + where() + ": " +
           (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc));
  }

  void retry_first_connection() {
    int delay = std::max(1, config.reconnect_min_s);
    std::unique_lock<std::mutex> lock(mu);
    while (running) {
      changed.wait_for(lock, std::chrono::seconds(delay), [&] { return !running; });
      if (!running) return;
      lock.unlock();
      const int rc = mosquitto_connect_async(mosq, config.host.c_str(), config.port,
                                             config.keepalive_s);
      const bool ok = rc == MOSQ_ERR_SUCCESS && mosquitto_loop_start(mosq) == MOSQ_ERR_SUCCESS;
      lock.lock();
      if (ok) {
        loop_started = true;
        return;
      }
      if (rc != MOSQ_ERR_SUCCESS) {
        error = connect_error(rc);
        log_once(error + "; trying again");
      }
      delay = std::min(delay * 2, std::max(delay, config.reconnect_max_s));
    }
  }

  void on_subscribe(int granted_count, const int* granted) {
    std::lock_guard<std::mutex> lock(mu);
    for (int i = 0; i < granted_count; ++i)
      if (granted[i] <= 2) ++subscriptions;  // 0x80: refused by the broker
    changed.notify_all();
  }

  // The library logs from inside its own calls, some made with `mu` held (a handshake inside
  // mosquitto_connect_async): the log keeps to its own lock.
  void on_log(int level, const char* text) {
    if (level != MOSQ_LOG_ERR || text == nullptr) return;
    const std::string line = std::string(text).substr(0, 200);
    std::lock_guard<std::mutex> lock(log_mu);
    last_log_error = line;
    if (!ever_connected_flag && !tls_failure_said && line.find("OpenSSL Error") != std::string::npos) {
      // A failed handshake ends the library's thread: no retry would change the certificate.
      tls_failure = "the TLS handshake with the broker at " + where() + " failed: " + line;
      tls_failure_said = true;
      tls_failed = true;
      log(tls_failure);
      changed.notify_all();
    }
  }

  void answer(const std::string& topic, std::string payload) {
    std::lock_guard<std::mutex> lock(mu);
    queue_reliable(Reliable{topic, std::move(payload), -1});
    pump();
  }

  void on_message(const mosquitto_message* m) {
    if (m == nullptr || m->topic == nullptr) return;
    int index = -1;
    {
      std::lock_guard<std::mutex> lock(mu);
      const auto found = control_topics.find(m->topic);
      if (found == control_topics.end()) return;
      index = found->second;
    }
    const std::string result_topic = units[static_cast<size_t>(index)].base + "/control/result";
    const std::string payload(static_cast<const char*>(m->payload),
                              static_cast<size_t>(m->payloadlen > 0 ? m->payloadlen : 0));
    if (m->retain) {
      // A command kept by the broker would run again at every connection.
      answer(result_topic, control_error_json("", "", "a retained command is not carried out: "
                                                      "publish commands without the retain flag"));
      return;
    }
    ControlMessage message;
    std::string why;
    if (!parse_control_message(payload, units[static_cast<size_t>(index)].name, message, why)) {
      answer(result_topic, control_error_json(message.id, "", why));
      return;
    }
    if (gate == nullptr) {
      answer(result_topic, control_error_json(message.id, message.command.label,
                                              "control is not allowed on this gateway"));
      return;
    }
    std::weak_ptr<Core> weak = shared_from_this();
    const std::string id = message.id;
    const std::string label = message.command.label;
    auto done = [weak, result_topic, id, label](const site::ControlOutcome& outcome) {
      if (auto core = weak.lock()) core->answer(result_topic, control_result_json(id, label, outcome));
    };
    if (!gate->submit(message.command, done, why)) {
      answer(result_topic, control_error_json(id, label, why.empty() ? "refused" : why));
    }
  }
};

namespace {

MqttOutput::Core* core_of(void* user) { return static_cast<MqttOutput::Core*>(user); }

}  // namespace

MqttOutput::MqttOutput(MqttConfig config, site::SiteInfo site, site::ControlGate* gate)
    : core_(std::make_shared<Core>()) {
  Core& c = *core_;
  c.config = std::move(config);
  c.site = std::move(site);
  c.gate = gate;
  if (c.config.client_id.empty()) c.config.client_id = "velmora-" + c.site.name;
  c.status_topic = c.config.prefix + "/" + c.site.name + "/status";
  for (const site::UnitInfo& info : c.site.units) {
    Core::Unit u;
    u.name = info.name;
    u.base = c.config.prefix + "/" + c.site.name + "/" + info.name;
    c.unit_index[info.name] = static_cast<int>(c.units.size());
    c.control_topics[u.base + "/control/set"] = static_cast<int>(c.units.size());
    c.units.push_back(std::move(u));
  }
}

MqttOutput::~MqttOutput() { stop(); }

bool MqttOutput::start(std::string& error) {
  init_library();
  Core& c = *core_;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.mosq != nullptr) return true;
  }
  // The client is set up before `mu` is taken: the library holds its own callback lock while it
  // calls us (and we then take `mu`), so `mu` must never be held while we take that lock.
  mosquitto* m = mosquitto_new(c.config.client_id.c_str(), true, &c);
  if (m == nullptr) {
    error = "cannot create the MQTT client";
    return false;
  }
  auto fail = [&](const std::string& why) {
    mosquitto_destroy(m);
    error = why;
    return false;
  };
  mosquitto_connect_callback_set(m, [](mosquitto*, void* u, int rc) { core_of(u)->on_connect(rc); });
  mosquitto_disconnect_callback_set(
      m, [](mosquitto*, void* u, int rc) { core_of(u)->on_disconnect(rc); });
  mosquitto_publish_callback_set(m, [](mosquitto*, void* u, int mid) { core_of(u)->on_publish(mid); });
  mosquitto_message_callback_set(
      m, [](mosquitto*, void* u, const mosquitto_message* msg) { core_of(u)->on_message(msg); });
  mosquitto_subscribe_callback_set(m, [](mosquitto*, void* u, int, int n, const int* granted) {
    core_of(u)->on_subscribe(n, granted);
  });
  mosquitto_log_callback_set(
      m, [](mosquitto*, void* u, int level, const char* text) { core_of(u)->on_log(level, text); });
  if (mosquitto_will_set(m, c.status_topic.c_str(), 7, "offline", 1, true) != MOSQ_ERR_SUCCESS)
    return fail("cannot set the MQTT last will on " + c.status_topic);
  if (!c.config.user.empty() &&
      mosquitto_username_pw_set(m, c.config.user.c_str(),
                                c.config.password.empty() ? nullptr : c.config.password.c_str()) !=
          MOSQ_ERR_SUCCESS)
    return fail("cannot set the MQTT user name");
  if (c.config.tls) {
    const char* ca = c.config.ca_file.empty() ? nullptr : c.config.ca_file.c_str();
    const char* ca_path = ca == nullptr ? "/etc/ssl/certs" : nullptr;
    if (mosquitto_tls_set(m, ca, ca_path, nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS)
      return fail("cannot use the certificate authority " +
                  (ca ? c.config.ca_file : std::string("store /etc/ssl/certs")) + " for MQTT");
  }
  mosquitto_reconnect_delay_set(m, static_cast<unsigned>(c.config.reconnect_min_s),
                                static_cast<unsigned>(c.config.reconnect_max_s), true);
  std::lock_guard<std::mutex> lock(c.mu);
  c.mosq = m;
  c.running = true;
  // An absent broker is not fatal. Once a connection is under way the library's thread keeps it
  // up with backoff; until then (the library's thread would give up on a first refusal) our own
  // starter retries.
  const int rc = mosquitto_connect_async(m, c.config.host.c_str(), c.config.port,
                                         c.config.keepalive_s);
  if (rc == MOSQ_ERR_SUCCESS) {
    if (mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
      c.mosq = nullptr;
      c.running = false;
      return fail("cannot start the MQTT client's thread");
    }
    c.loop_started = true;
    return true;
  }
  c.error = c.connect_error(rc);
  c.log_once(c.error + "; trying again");
  std::weak_ptr<Core> weak = core_;
  c.starter = std::thread([weak] {
    auto core = weak.lock();
    if (core) core->retry_first_connection();
  });
  return true;
}

bool MqttOutput::wait_connected(double timeout_s) {
  Core& c = *core_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  std::unique_lock<std::mutex> lock(c.mu);
  // In slices: a TLS failure is told without `mu`, so its wake-up may come unseen.
  while (!c.connected && !c.refused && !c.tls_failed &&
         std::chrono::steady_clock::now() < deadline) {
    c.changed.wait_for(lock, std::chrono::milliseconds(100));
  }
  if (!c.connected && !c.refused && !c.tls_failed && c.error.empty())
    c.error = "could not reach the broker at " + c.where();
  return c.connected;
}

void MqttOutput::stop(double drain_s) {
  Core& c = *core_;
  mosquitto* m = nullptr;
  bool connected = false;
  {
    std::unique_lock<std::mutex> lock(c.mu);
    if (c.mosq == nullptr || !c.running) return;
    m = c.mosq;
    connected = c.connected;
    if (connected) {
      // What waits for its interval goes now, so the broker keeps each unit's last state, link
      // table and document of the run.
      for (Core::Unit& u : c.units) {
        u.state_due = u.state_due || u.state_pending;
        u.document_due = u.document_due || u.document_pending;
        u.link_due = u.link_due || u.link_pending;
        u.state_pending = u.document_pending = u.link_pending = false;
      }
      c.pump();
      // A clean disconnect does not fire the last will: say it ourselves, after the alarms and
      // the units' last retained messages.
      c.changed.wait_for(lock, std::chrono::duration<double>(drain_s), [&] {
        return !c.connected ||
               (c.reliable.empty() && c.reliable_mids.empty() && c.retained_settled());
      });
      if (c.connected &&
          mosquitto_publish(m, &c.offline_mid, c.status_topic.c_str(), 7, "offline", 1, true) ==
              MOSQ_ERR_SUCCESS) {
        c.changed.wait_for(lock, std::chrono::duration<double>(drain_s),
                           [&] { return !c.connected || c.offline_acked; });
      }
      connected = c.connected;
    }
    c.running = false;
    c.changed.notify_all();
  }
  if (c.starter.joinable()) c.starter.join();
  mosquitto_disconnect(m);
  // Without a connection the library's thread may sleep between attempts: cancel it.
  if (c.loop_started) mosquitto_loop_stop(m, !connected);
  std::lock_guard<std::mutex> lock(c.mu);
  mosquitto_destroy(m);
  c.mosq = nullptr;
  c.connected = false;
  c.loop_started = false;
}

MqttStatus MqttOutput::status() const {
  Core& c = *core_;
  std::lock_guard<std::mutex> lock(c.mu);
  MqttStatus s;
  s.connected = c.connected;
  s.ever_connected = c.ever_connected;
  s.refused = c.refused || c.tls_failed;
  s.error = c.error;
  if (c.tls_failed && !c.connected) {
    std::lock_guard<std::mutex> log_lock(c.log_mu);
    s.error = c.tls_failure;
  }
  s.control_ready = c.config.allow_control && c.connected &&
                    c.subscriptions == c.control_topics.size();
  s.alarm_backlog = c.reliable.size() + c.reliable_mids.size();
  s.alarm_events_dropped = c.dropped_alarms;
  s.messages_published = c.messages;
  s.bytes_published = c.bytes;
  return s;
}

void MqttOutput::handle(const site::UnitEvent& event) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->on_event(event);
}

void MqttOutput::dropped(long count) {
  // Only documents and link tables are ever dropped before us; the next ones replace them.
  (void)count;
}

}  // namespace mqtt
