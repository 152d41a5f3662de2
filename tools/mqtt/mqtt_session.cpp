// The session with the broker: the client set up with its will, the first connection and
// restarts after a failed TLS handshake on our own thread, the library's thread reconnecting
// with backoff, and the clean stop that says "offline" after the last alarm events.
#include "tools/mqtt/mqtt_core.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include <mqtt_protocol.h>

#include "tools/mqtt/library.h"
#include "tools/mqtt/reach.h"

namespace mqtt {

namespace {

std::string refusal_text(int rc, const MqttConfig& config, const std::string& where) {
  const std::string broker = "the broker at " + where;
  switch (rc) {
    case 1:
    case 132: return broker + " does not accept MQTT " + (config.protocol == 5 ? "5" : "3.1.1") +
                     (config.protocol == 5 ? " (--mqtt-version 3.1.1 speaks the older one)" : "");
    case 133: return broker + " refused the client id " + config.client_id;
    case 136:
    case 137: return broker + " is unavailable";
    case 134:
    case 135: return broker + " refused the user name or password";
    case 2: return broker + " refused the client id " + config.client_id;
    case 3: return broker + " is unavailable";
    case 4:
    case 5: return broker + " refused the user name or password";
    default: return broker + " refused the connection (code " + std::to_string(rc) + ")";
  }
}

}  // namespace

void MqttOutput::Core::on_connect(int rc) {
  std::unique_lock<std::mutex> lock(mu);
  ++epoch;
  if (rc != 0) {
    // "Unavailable" passes (a broker starting or shedding load); the others stay until the
    // gateway's configuration changes.
    refused = rc != 3 && rc != 136 && rc != 137;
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
  const size_t waiting = reliable.size() + reliable_mids.size() + in_hand;
  log((again ? "connected again to " : "connected to ") + where() +
      (waiting ? " (" + std::to_string(waiting) + " alarm events to deliver)" : ""));
  online_due = true;
  to_subscribe.clear();
  if (config.allow_control) {
    for (const auto& t : control_topics) to_subscribe.push_back(t.first);
  }
  // What the broker retains may be older than what we hold: everything once more.
  for (Unit& u : units) {
    u.state_due = u.state_stamped;
    u.document_due = static_cast<bool>(u.document);
    u.link_due = static_cast<bool>(u.link);
    u.snapshot_due = static_cast<bool>(u.latest);
  }
  flush(lock);
  changed.notify_all();
}

void MqttOutput::Core::on_disconnect(int rc) {
  mosquitto* m = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (rc != 0 && running) m = mosq;
    lost(rc);
  }
  if (m != nullptr) {
    // The library waits the same seconds in every gateway: each draws its own waits, so a
    // restarted broker is not met by the whole fleet in one second. Set here, on the library's
    // own thread, before it starts waiting.
    static thread_local std::mt19937 draws{std::random_device{}()};
    const ReconnectWaits w = reconnect_waits(config.reconnect_min_s, config.reconnect_max_s,
                                             static_cast<uint32_t>(draws()));
    mosquitto_reconnect_delay_set(m, static_cast<unsigned>(w.first_s),
                                  static_cast<unsigned>(w.most_s), true);
  }
}

void MqttOutput::Core::lost(int rc) {
  const bool was = connected;
  connected = false;
  ++epoch;
  online_due = false;
  subscriptions = 0;
  // Unsent retained messages are discarded by the library on reconnection; the latest of
  // each is published again then.
  retained_mids.clear();
  for (Unit& u : units) u.clear_busy();
  stale = !reliable_mids.empty();
  if (rc == MOSQ_ERR_TLS) {
    std::lock_guard<std::mutex> log_lock(log_mu);
    error = "the TLS handshake with the broker at " + where() + " failed" +
            (last_log_error.empty() ? "" : ": " + last_log_error);
    if (ever_connected && running) {
      // The library's thread ends here; ours starts it again with backoff.
      need_connect = true;
      log_once(error + "; trying again");
    } else {
      refused = true;
      log_once(error);
    }
  } else if (was && running) {
    error = "lost the broker at " + where() + "; reconnecting";
    log_once(error);
  }
  changed.notify_all();
}

std::string MqttOutput::Core::connect_error(int rc) const {
  return "cannot reach the broker at " + where() + ": " +
         (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc));
}

// Our own thread for what the library's thread does not do: the first connection (its thread
// gives up on a first refusal), and a new start after a failed TLS handshake, which ends the
// library's thread (a certificate rotated, a proxy in the way). Each address of the broker's
// name is tried first; the library's connection then finds the one that answers.
void MqttOutput::Core::connector() {
  int delay = 0;
  std::unique_lock<std::mutex> lock(mu);
  while (true) {
    while (running && !need_connect) {
      changed.wait_for(lock, kJournalSync);
      sync_journal(lock, false);
      // A handshake failed after we had been connected: the library's thread may have ended
      // with it, or may retry a certificate that will not change. Started afresh, with backoff.
      if (tls_failed_later.exchange(false) && ever_connected && !connected) {
        need_connect = true;
        log_once("the TLS handshake with the broker at " + where() + " failed; trying again");
      }
      if (connected) delay = 0;
    }
    if (!running) return;
    if (delay > 0) {
      changed.wait_for(lock, std::chrono::seconds(delay), [&] { return !running; });
      if (!running) return;
    }
    mosquitto* m = mosq;
    const bool restart = loop_started;
    lock.unlock();
    // The library's thread has ended, or ends now, after the failed handshake: join it.
    if (restart) {
      mosquitto_disconnect(m);
      mosquitto_loop_stop(m, false);
    }
    std::string why;
    const bool reached = reachable(config.host, config.port, 5000,
                                   [this] { return stopping.load(); }, why);
    int rc = MOSQ_ERR_ERRNO;
    bool started = false;
    if (reached) {
      rc = mosquitto_connect(m, config.host.c_str(), config.port, config.keepalive_s);
      started = rc == MOSQ_ERR_SUCCESS && mosquitto_loop_start(m) == MOSQ_ERR_SUCCESS;
    }
    lock.lock();
    if (restart) loop_started = false;
    if (started) {
      loop_started = true;
      need_connect = false;
      // Should the handshake fail again, the next start waits longer.
      if (ever_connected) delay = std::min(kRestartMaxS, std::max(delay * 2, 1));
      continue;
    }
    if (!running) return;
    error = reached ? connect_error(rc) : "cannot reach the broker at " + where() + ": " + why;
    log_once(error + "; trying again");
    const int most = ever_connected ? kRestartMaxS : std::max(1, config.reconnect_max_s);
    delay = std::min(most, std::max(delay * 2, std::max(1, config.reconnect_min_s)));
  }
}

void MqttOutput::Core::on_subscribe(int granted_count, const int* granted) {
  std::lock_guard<std::mutex> lock(mu);
  for (int i = 0; i < granted_count; ++i)
    if (granted[i] <= 2) ++subscriptions;  // 0x80: refused by the broker
  changed.notify_all();
}

// The library logs from inside its own calls, some made with `mu` held (a handshake inside
// mosquitto_connect_async): the log keeps to its own lock.
void MqttOutput::Core::on_log(int level, const char* text) {
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  const std::string line = std::string(text).substr(0, 200);
  std::lock_guard<std::mutex> lock(log_mu);
  last_log_error = line;
  if (ever_connected_flag && line.find("OpenSSL Error") != std::string::npos) {
    tls_failed_later = true;
    return;
  }
  if (!ever_connected_flag && !tls_failure_said && line.find("OpenSSL Error") != std::string::npos) {
    // A failed handshake ends the library's thread: no retry would change the certificate.
    tls_failure = "the TLS handshake with the broker at " + where() + " failed: " + line;
    tls_failure_said = true;
    tls_failed = true;
    log(tls_failure);
    changed.notify_all();
  }
}

namespace {

template <typename F>
void guarded(void* user, const char* what, F&& f) noexcept {
  mqtt::guarded_callback<MqttOutput::Core>("mqtt", user, what, std::forward<F>(f));
}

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
  mosquitto_connect_callback_set(m, [](mosquitto*, void* u, int rc) {
    guarded(u, "the connection's answer", [rc](Core* c) { c->on_connect(rc); });
  });
  mosquitto_disconnect_callback_set(m, [](mosquitto*, void* u, int rc) {
    guarded(u, "the disconnection", [rc](Core* c) { c->on_disconnect(rc); });
  });
  mosquitto_publish_callback_set(m, [](mosquitto*, void* u, int mid) {
    guarded(u, "an acknowledgement", [mid](Core* c) { c->on_publish(mid); });
  });
  mosquitto_message_v5_callback_set(
      m, [](mosquitto*, void* u, const mosquitto_message* msg, const mosquitto_property* props) {
        guarded(u, "a command", [msg, props](Core* c) { c->on_message(msg, props); });
      });
  if (c.config.protocol == 5 &&
      mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5) != MOSQ_ERR_SUCCESS)
    return fail("cannot speak MQTT 5 with this libmosquitto");
  mosquitto_subscribe_callback_set(m, [](mosquitto*, void* u, int, int n, const int* granted) {
    guarded(u, "a subscription", [n, granted](Core* c) { c->on_subscribe(n, granted); });
  });
  mosquitto_log_callback_set(m, [](mosquitto*, void* u, int level, const char* text) {
    guarded(u, "the library's log", [level, text](Core* c) { c->on_log(level, text); });
  });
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
  std::string why;
  if (!c.open_journal(why)) return fail(why);
  c.mosq = m;
  c.running = true;
  c.need_connect = true;
  // An absent broker is not fatal: the connector keeps trying, and once connected the library's
  // thread keeps the connection up with backoff.
  Core* core = &c;
  c.connector_thread = std::thread([core] { core->connector(); });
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
    if (c.connected) {
      // What waits for its interval goes now, so the broker keeps each unit's last state, link
      // table and document of the run.
      for (Core::Unit& u : c.units) {
        u.state_due = u.state_due || u.state_pending;
        u.document_due = u.document_due || u.document_pending;
        u.link_due = u.link_due || u.link_pending;
        u.state_pending = u.document_pending = u.link_pending = false;
      }
      c.flush(lock);
      // A clean disconnect does not fire the last will: say it ourselves, after the alarms and
      // the units' last retained messages.
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::duration<double>(drain_s);
      c.changed.wait_until(lock, deadline, [&] {
        return !c.connected || (c.reliable.empty() && c.reliable_mids.empty() &&
                                c.in_hand == 0 && c.retained_settled());
      });
      if (c.connected) {
        c.offline_due = true;
        c.flush(lock);
        c.changed.wait_until(lock, deadline + std::chrono::duration<double>(drain_s),
                             [&] { return !c.connected || c.offline_acked; });
      }
    }
    c.running = false;
    c.stopping = true;
    c.changed.notify_all();
    // No one hands the library anything from here on.
    c.changed.wait(lock, [&] { return !c.flushing; });
    c.mosq = nullptr;
    connected = c.connected;
  }
  if (c.connector_thread.joinable()) c.connector_thread.join();
  mosquitto_disconnect(m);
  bool loop_started = false;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    loop_started = c.loop_started;
  }
  // Without a connection the library's thread may sleep between attempts: cancel it.
  if (loop_started) mosquitto_loop_stop(m, !connected);
  mosquitto_destroy(m);
  std::unique_lock<std::mutex> lock(c.mu);
  c.connected = false;
  c.loop_started = false;
  c.sync_journal(lock, true);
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
                    c.subscriptions >= c.control_topics.size();
  s.alarm_backlog = c.reliable.size() + c.reliable_mids.size() + c.in_hand;
  s.alarm_events_dropped = c.dropped_alarms;
  s.messages_published = c.messages;
  s.bytes_published = c.bytes;
  return s;
}

}  // namespace mqtt
