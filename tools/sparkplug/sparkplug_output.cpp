// The edge node's session with the broker: the will set with a new bdSeq before each
// connection, the library run on our own thread (so that the will changes between connections
// and no lock of ours is ever held against the library's), reconnection with backoff, and the
// clean stop that says NDEATH itself.
#include "tools/sparkplug/sparkplug_core.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <mqtt_protocol.h>

#include "tools/mqtt/library.h"
#include "tools/mqtt/reach.h"

namespace sparkplug {

namespace {

// How long the session's thread waits in the library before it looks at what is due: the
// latency of a cycle's DDATA at most.
constexpr int kLoopMs = 50;

template <typename F>
void guarded(void* user, const char* what, F&& f) noexcept {
  mqtt::guarded_callback<SparkplugOutput::Core>("sparkplug", user, what, std::forward<F>(f));
}

}  // namespace

void SparkplugOutput::Core::log(const std::string& line) {
  if (config.log) config.log(line);
  else std::fprintf(stderr, "velmora-host: sparkplug: %s\n", line.c_str());
}

void SparkplugOutput::Core::log_once(const std::string& line) {
  if (line == last_logged) return;
  last_logged = line;
  log(line);
}

bool SparkplugOutput::Core::connect_once() {
  // A new session, a new bdSeq: the will the broker holds and the NBIRTH to come carry it.
  bd_seq = next_bd_seq;
  next_bd_seq = (next_bd_seq + 1) % 256;
  const std::string death = node_death(bd_seq, site::WallClock::now());
  const std::string death_topic = topic("NDEATH");
  if (mosquitto_will_set(mosq, death_topic.c_str(), static_cast<int>(death.size()), death.data(), 1,
                         false) != MOSQ_ERR_SUCCESS) {
    std::lock_guard<std::mutex> lock(mu);
    error = "cannot set the NDEATH will on " + death_topic;
    log_once(error);
    return false;
  }
  std::string why;
  if (!mqtt::reachable(config.host, config.port, 5000,
                       [this] {
                         std::lock_guard<std::mutex> lock(mu);
                         return stop_asked;
                       },
                       why)) {
    std::lock_guard<std::mutex> lock(mu);
    error = "cannot reach the broker at " + where() + ": " + why;
    log_once(error + "; trying again");
    return false;
  }
  const int rc = mosquitto_connect(mosq, config.host.c_str(), config.port, config.keepalive_s);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::lock_guard<std::mutex> lock(mu);
    error = "cannot reach the broker at " + where() + ": " +
            (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc));
    log_once(error + "; trying again");
    return false;
  }
  session = true;
  return true;
}

// The session ended (the broker went, or refused us): every birth is due again on the next.
void SparkplugOutput::Core::lost() {
  session = false;
  node_born = false;
  units_online_told = -1;
  host_online = config.primary_host.empty();
  std::lock_guard<std::mutex> lock(mu);
  if (connected && !stop_asked) {
    error = "lost the broker at " + where() + "; reconnecting";
    log_once(error);
  }
  connected = false;
  subscribed = false;
  for (Unit& u : units) u.born = false;
  changed.notify_all();
}

void SparkplugOutput::Core::run() {
  int delay = 0;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mu);
      if (stop_asked) break;
      if (!session && delay > 0) {
        changed.wait_for(lock, std::chrono::seconds(delay), [&] { return stop_asked; });
        if (stop_asked) break;
      }
    }
    if (!session) {
      if (!connect_once()) {
        delay = std::min(std::max(1, config.reconnect_max_s),
                         std::max(delay * 2, std::max(1, config.reconnect_min_s)));
        continue;
      }
    }
    const int rc = mosquitto_loop(mosq, kLoopMs, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      lost();
      delay = std::max(1, config.reconnect_min_s);
      continue;
    }
    publish_due();
    std::lock_guard<std::mutex> lock(mu);
    if (connected) delay = 0;
  }
  farewell();
}

// A clean stop: what is due goes, then NDEATH with this session's bdSeq (a clean disconnection
// does not fire the will), acknowledged before the disconnection.
void SparkplugOutput::Core::farewell() {
  bool up = false;
  double drain = 2;
  {
    std::lock_guard<std::mutex> lock(mu);
    up = connected;
    drain = drain_s;
  }
  if (up) {
    publish_due();
    publish(topic("NDEATH"), node_death(bd_seq, site::WallClock::now()), 1, &ndeath_mid);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(drain);
    while (!ndeath_acked && std::chrono::steady_clock::now() < deadline &&
           mosquitto_loop(mosq, kLoopMs, 1) == MOSQ_ERR_SUCCESS) {
    }
  }
  if (session) {
    mosquitto_disconnect(mosq);
    // The DISCONNECT written out.
    for (int i = 0; i < 3 && mosquitto_loop(mosq, 10, 1) == MOSQ_ERR_SUCCESS; ++i) {
    }
  }
  session = false;
  std::lock_guard<std::mutex> lock(mu);
  connected = false;
  changed.notify_all();
}

void SparkplugOutput::Core::on_connect(int rc) {
  if (rc != 0) {
    std::lock_guard<std::mutex> lock(mu);
    // "Unavailable" passes; a refused name, password or protocol stays until it is mended.
    refused = rc != 3 && rc != 136 && rc != 137;
    error = "the broker at " + where() + " refused the connection (" +
            (rc < 128 ? mosquitto_connack_string(rc) : mosquitto_reason_string(rc)) + ")";
    log_once(error);
    changed.notify_all();
    return;
  }
  // The commands are subscribed before the births, as a host expects of a node.
  mosquitto_subscribe(mosq, nullptr, topic("NCMD").c_str(), 1);
  mosquitto_subscribe(mosq, nullptr, (topic("DCMD") + "/+").c_str(), 1);
  if (!config.primary_host.empty()) {
    host_online = false;
    mosquitto_subscribe(mosq, nullptr, state_topic(config.primary_host).c_str(), 1);
  }
  node_born = false;
  std::lock_guard<std::mutex> lock(mu);
  const bool again = ever_connected;
  connected = true;
  ever_connected = true;
  refused = false;
  error.clear();
  last_logged.clear();
  for (Unit& u : units) u.born = false;
  log((again ? "connected again to " : "connected to ") + where() + " as edge node " +
      config.sparkplug_group + "/" + node + " (bdSeq " + std::to_string(bd_seq) + ")" +
      (config.primary_host.empty() ? "" : "; waiting for the primary host " + config.primary_host));
  changed.notify_all();
}

void SparkplugOutput::Core::on_publish(int mid) {
  if (mid == ndeath_mid) ndeath_acked = true;
}

void SparkplugOutput::Core::on_subscribe() {
  std::lock_guard<std::mutex> lock(mu);
  subscribed = true;
  changed.notify_all();
}

SparkplugOutput::SparkplugOutput(mqtt::MqttConfig config, site::SiteInfo site,
                                 site::ControlGate* gate)
    : core_(std::make_shared<Core>()) {
  Core& c = *core_;
  c.config = std::move(config);
  c.site = std::move(site);
  c.gate = gate;
  c.node = c.config.edge_node.empty() ? c.site.name : c.config.edge_node;
  c.host_online = c.config.primary_host.empty();
  for (const site::UnitInfo& info : c.site.units) c.add_unit(info.name);
}

SparkplugOutput::~SparkplugOutput() { stop(); }

bool SparkplugOutput::start(std::string& error) {
  mqtt::init_library();
  Core& c = *core_;
  if (c.mosq != nullptr) return true;
  if (c.config.client_id.empty()) c.config.client_id = "velmora-" + c.node;
  // A clean session: a node's state is its births, never what a broker kept of an old session.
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
  if (c.config.protocol == 5 &&
      mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5) != MOSQ_ERR_SUCCESS)
    return fail("cannot speak MQTT 5 with this libmosquitto");
  mosquitto_connect_callback_set(m, [](mosquitto*, void* u, int rc) {
    guarded(u, "the connection's answer", [rc](Core* c) { c->on_connect(rc); });
  });
  mosquitto_message_callback_set(m, [](mosquitto*, void* u, const mosquitto_message* msg) {
    guarded(u, "a command", [msg](Core* c) { c->on_message(msg); });
  });
  mosquitto_publish_callback_set(m, [](mosquitto*, void* u, int mid) {
    guarded(u, "an acknowledgement", [mid](Core* c) { c->on_publish(mid); });
  });
  mosquitto_subscribe_callback_set(m, [](mosquitto*, void* u, int, int, const int*) {
    guarded(u, "a subscription", [](Core* c) { c->on_subscribe(); });
  });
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
  c.mosq = m;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    c.running = true;
  }
  Core* core = &c;
  c.worker = std::thread([core] { core->run(); });
  return true;
}

bool SparkplugOutput::wait_connected(double timeout_s) {
  Core& c = *core_;
  std::unique_lock<std::mutex> lock(c.mu);
  c.changed.wait_for(lock, std::chrono::duration<double>(timeout_s),
                     [&] { return c.connected || c.refused; });
  if (!c.connected && !c.refused && c.error.empty())
    c.error = "could not reach the broker at " + c.where();
  return c.connected;
}

void SparkplugOutput::stop(double drain_s) {
  Core& c = *core_;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (!c.running) return;
    c.running = false;
    c.stop_asked = true;
    c.drain_s = drain_s;
    c.changed.notify_all();
  }
  if (c.worker.joinable()) c.worker.join();
  mosquitto_destroy(c.mosq);
  c.mosq = nullptr;
}

mqtt::MqttStatus SparkplugOutput::status() const {
  const Core& c = *core_;
  std::lock_guard<std::mutex> lock(c.mu);
  mqtt::MqttStatus s;
  s.connected = c.connected;
  s.ever_connected = c.ever_connected;
  s.refused = c.refused;
  s.error = c.error;
  s.control_ready = c.gate != nullptr && c.connected && c.subscribed;
  s.messages_published = c.messages;
  s.bytes_published = c.bytes;
  return s;
}

}  // namespace sparkplug
