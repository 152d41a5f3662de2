#include "tools/mqtt/mqtt_output.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "tools/mqtt/alarm_journal.h"
#include "tools/mqtt/control_message.h"
#include "tools/mqtt/payloads.h"
#include "tools/mqtt/reach.h"

namespace mqtt {

namespace {

// Alarm events handed to libmosquitto and not yet acknowledged, at most: the rest wait here in
// order, so a long backlog never sits in the library where it cannot be counted.
constexpr size_t kReliableWindow = 100;
// After a reconnection the library first sends again what it had in flight; ours wait for those
// acknowledgements so that the order holds, but never longer than this.
constexpr auto kResendWait = std::chrono::seconds(15);
// A broker whose TLS handshake failed after we had been connected is tried again at most this
// far apart.
constexpr int kRestartMaxS = 60;
// The alarm journal is flushed to the disk in batches, at most this far apart.
constexpr auto kJournalSync = std::chrono::milliseconds(200);

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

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

struct MqttOutput::Core : std::enable_shared_from_this<MqttOutput::Core> {
  struct Reliable {
    std::string topic;
    std::string payload;
    int unit = -1;   // the unit whose alarm this is; -1 for a control answer
    uint64_t serial = 0;
    bool correlated = false;   // MQTT 5: an answer on the command's response topic
    std::string correlation;   // its correlation data
    Reliable() = default;
    Reliable(std::string t, std::string p, int u, uint64_t s = 0)
        : topic(std::move(t)), payload(std::move(p)), unit(u), serial(s) {}
  };
  enum class Kind { state, document, link, snapshot, values };
  static constexpr int kKinds = 5;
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
    // Every signal's value: the latest cycle's, and what the broker's subscribers have been
    // told (the last snapshot and the values messages after it).
    std::shared_ptr<const std::vector<site::SignalValue>> latest;
    std::shared_ptr<const std::vector<site::SignalValue>> told;
    long latest_cycle = 0;
    site::WallClock::time_point latest_time;
    bool values_due = false;
    bool snapshot_due = false;
    bool snapshot_stamped = false;
    site::WallClock::time_point last_snapshot;
    // A message of each kind handed to the library and not yet written to the socket: another
    // waits for it, so the library never holds more than one per unit and kind.
    bool busy[kKinds] = {false, false, false, false, false};
    bool idle() const {
      for (bool b : busy)
        if (b) return false;
      return true;
    }
    void clear_busy() {
      for (bool& b : busy) b = false;
    }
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
  std::atomic<bool> stopping{false};
  bool loop_started = false;
  bool need_connect = false;  // for the connector: a first connection, or a new start after TLS
  std::thread connector_thread;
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
  std::atomic<bool> tls_failed_later{false};  // a handshake failed after a connection
  bool backlog_full_logged = false;
  std::deque<Reliable> reliable;
  std::map<int, uint64_t> reliable_mids;  // handed over, by message id: their serials
  AlarmJournal journal;              // when a directory is given: the backlog kept on disk
  uint64_t next_serial = 1;
  std::chrono::steady_clock::time_point last_sync;
  // Messages are collected under `mu` and handed to the library after it is released: the
  // library calls us back holding its own locks, so we never call it holding ours. One thread
  // at a time hands a batch over, which keeps the alarm events in order.
  struct Outgoing {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
    enum class Tag { none, reliable, retained, offline } tag = Tag::none;
    int unit = -1;
    Kind kind = Kind::state;
    Reliable entry;  // Tag::reliable: put back in front should the library refuse it
  };
  bool flushing = false;
  size_t in_hand = 0;                // reliable messages collected and not yet settled
  std::set<int> early_acks;          // acknowledged before their publisher settled them
  long epoch = 0;                    // connections and losses, counted
  std::vector<std::string> to_subscribe;  // control topics to subscribe outside `mu`
  std::set<int> ignored_mids;        // handed over with nothing waiting on their acknowledgement
  bool online_due = false;           // "online" to publish on this connection
  bool offline_due = false;          // "offline" to publish as the output stops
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

  // What may go now, taken out of the queues and marked as handed over; with `mu` held.
  std::vector<Outgoing> collect() {
    std::vector<Outgoing> out;
    if (mosq == nullptr || !connected) return out;
    if (online_due) {
      online_due = false;
      Outgoing o;
      o.topic = status_topic;
      o.payload = "online";
      o.qos = 1;
      o.retain = true;
      out.push_back(std::move(o));
    }
    if (offline_due) {
      offline_due = false;
      Outgoing o;
      o.topic = status_topic;
      o.payload = "offline";
      o.qos = 1;
      o.retain = true;
      o.tag = Outgoing::Tag::offline;
      out.push_back(std::move(o));
      return out;  // the last word
    }
    if (stale && std::chrono::steady_clock::now() - connected_at > kResendWait) stale = false;
    while (!stale && !reliable.empty() && reliable_mids.size() + in_hand < kReliableWindow) {
      Outgoing o;
      o.topic = reliable.front().topic;
      o.payload = reliable.front().payload;
      o.qos = 1;
      o.tag = Outgoing::Tag::reliable;
      o.unit = reliable.front().unit;
      o.entry = std::move(reliable.front());
      reliable.pop_front();
      ++in_hand;
      out.push_back(std::move(o));
    }
    for (size_t i = 0; i < units.size(); ++i) {
      Unit& u = units[i];
      const int index = static_cast<int>(i);
      if (u.state_due && !u.busy[0]) {
        out.push_back(retained_message(index, Kind::state, u.base + "/state", state_json(u.state)));
        u.state_due = false;
      }
      if (u.document_due && !u.busy[1] && u.document) {
        out.push_back(retained_message(index, Kind::document, u.base + "/document", *u.document));
        u.document_due = false;
      }
      if (u.link_due && !u.busy[2] && u.link) {
        out.push_back(retained_message(index, Kind::link, u.base + "/link",
                                       link_json(u.link_time, *u.link)));
        u.link_due = false;
      }
      if (u.snapshot_due && !u.busy[3] && u.latest) {
        out.push_back(retained_message(
            index, Kind::snapshot, u.base + "/snapshot",
            values_json(u.latest_time, u.latest_cycle, *u.latest, nullptr)));
        u.snapshot_due = false;
        u.values_due = false;
        u.told = u.latest;
      }
      if (u.values_due && !u.busy[4] && u.latest && u.told) {
        u.values_due = false;
        const std::vector<size_t> changed = changed_signals(*u.told, *u.latest);
        if (!changed.empty()) {
          Outgoing o = retained_message(index, Kind::values, u.base + "/values",
                                        values_json(u.latest_time, u.latest_cycle, *u.latest,
                                                    &changed));
          o.retain = false;  // the changes of a moment; the snapshot is what a newcomer reads
          out.push_back(std::move(o));
          u.told = u.latest;
        }
      }
    }
    return out;
  }

  Outgoing retained_message(int unit, Kind kind, std::string topic, std::string text) {
    units[static_cast<size_t>(unit)].busy[static_cast<int>(kind)] = true;
    Outgoing o;
    o.topic = std::move(topic);
    o.payload = std::move(text);
    o.retain = true;
    o.tag = Outgoing::Tag::retained;
    o.unit = unit;
    o.kind = kind;
    return o;
  }

  // Hands what may go to the library, `mu` released meanwhile; called and returns with `lock`
  // (on `mu`) held. Whoever finds a hand-over under way leaves it to that thread, which collects
  // again until nothing is left.
  void flush(std::unique_lock<std::mutex>& lock) {
    if (flushing) return;
    flushing = true;
    while (mosq != nullptr) {
      std::vector<std::string> topics;
      topics.swap(to_subscribe);
      std::vector<Outgoing> batch = collect();
      if (batch.empty() && topics.empty()) break;
      mosquitto* m = mosq;
      const long at = epoch;
      std::vector<std::pair<int, int>> results(batch.size());  // rc, mid
      lock.unlock();
      for (const std::string& t : topics) {
        // MQTT 5: the retain flag as its publisher set it, so a retained command is told apart
        // also when it arrives live.
        if (config.protocol == 5)
          mosquitto_subscribe_v5(m, nullptr, t.c_str(), 1, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
        else
          mosquitto_subscribe(m, nullptr, t.c_str(), 1);
      }
      for (size_t i = 0; i < batch.size(); ++i) {
        const Outgoing& o = batch[i];
        mosquitto_property* properties = nullptr;
        if (o.entry.correlated && !o.entry.correlation.empty())
          mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA,
                                        o.entry.correlation.data(),
                                        static_cast<uint16_t>(o.entry.correlation.size()));
        results[i].first = mosquitto_publish_v5(m, &results[i].second, o.topic.c_str(),
                                                static_cast<int>(o.payload.size()),
                                                o.payload.data(), o.qos, o.retain, properties);
        mosquitto_property_free_all(&properties);
      }
      lock.lock();
      if (!settle(batch, results, at)) break;
    }
    flushing = false;
    changed.notify_all();
  }

  // What the library took is counted and its id remembered; what it refused goes back to wait.
  // False when anything was refused (the connection is going: no use trying again now).
  bool settle(std::vector<Outgoing>& batch, const std::vector<std::pair<int, int>>& results,
              long at) {
    bool all = true;
    std::vector<Reliable> back;
    for (size_t i = 0; i < batch.size(); ++i) {
      Outgoing& o = batch[i];
      const bool ok = results[i].first == MOSQ_ERR_SUCCESS;
      const int mid = results[i].second;
      all = all && ok;
      if (ok) count(o.unit, o.topic, o.payload.size());
      const bool acked = ok && early_acks.erase(mid) > 0;
      switch (o.tag) {
        case Outgoing::Tag::reliable:
          --in_hand;
          if (!ok) back.push_back(std::move(o.entry));
          else if (!acked) reliable_mids[mid] = o.entry.serial;
          else journal.done(o.entry.serial);
          break;
        case Outgoing::Tag::retained: {
          Unit& u = units[static_cast<size_t>(o.unit)];
          // Unsent retained messages are discarded by the library on a new connection, where
          // the latest of each goes again anyway.
          if (ok && !acked && at == epoch) {
            retained_mids[mid] = {o.unit, o.kind};
          } else {
            u.busy[static_cast<int>(o.kind)] = false;
            if (!ok) {
              if (o.kind == Kind::state) u.state_due = true;
              else if (o.kind == Kind::document) u.document_due = true;
              else if (o.kind == Kind::link) u.link_due = true;
              else u.snapshot_due = true;  // what the subscribers were told is unsure now
            }
          }
          break;
        }
        case Outgoing::Tag::offline:
          if (ok) offline_mid = mid;
          if (acked) offline_acked = true;
          break;
        case Outgoing::Tag::none:
          if (ok && !acked) ignored_mids.insert(mid);
          break;
      }
    }
    // Back in front, in their order: they were the oldest waiting.
    for (auto r = back.rbegin(); r != back.rend(); ++r) reliable.push_front(std::move(*r));
    return all;
  }

  // Every retained message of every unit written to the socket, none waiting its turn.
  bool retained_settled() const {
    for (const Unit& u : units) {
      if (!u.idle()) return false;
      if (u.state_due || (u.document_due && u.document) || (u.link_due && u.link)) return false;
      if ((u.snapshot_due || u.values_due) && u.latest) return false;
    }
    return true;
  }

  void queue_reliable(Reliable r) {
    // The serial goes on across restarts (with a journal): consumers drop what they have seen.
    r.serial = next_serial++;
    if (!r.payload.empty() && r.payload.back() == '}')
      r.payload.insert(r.payload.size() - 1, ",\"serial\":" + std::to_string(r.serial));
    if (journal.is_open() && !journal.append(r.serial, r.topic, r.payload))
      log_once("cannot write the MQTT journal: events wait in memory only");
    keep_reliable(std::move(r));
  }

  void keep_reliable(Reliable r) {
    if (reliable.size() >= config.alarm_backlog) {
      // The present matters more than the oldest history: the oldest event goes.
      const Reliable& oldest = reliable.front();
      if (oldest.unit >= 0) {
        ++dropped_alarms;
        Unit& u = units[static_cast<size_t>(oldest.unit)];
        ++u.state.alarm_events_dropped;
        u.state_pending = u.state_due = true;
      }
      journal.done(oldest.serial);
      reliable.pop_front();
      if (!backlog_full_logged) {
        backlog_full_logged = true;
        log("the backlog of alarm events is full (" + std::to_string(config.alarm_backlog) +
            "): the oldest are dropped and counted in each unit's state");
      }
    }
    reliable.push_back(std::move(r));
  }

  // What was appended goes to the disk at most this far apart (and at the end). Called and
  // returns with `lock` (on `mu`) held; the disk's sync runs without it, so the library's
  // callbacks never wait for the disk.
  void sync_journal(std::unique_lock<std::mutex>& lock, bool now) {
    if (!journal.dirty()) return;
    const auto t = std::chrono::steady_clock::now();
    if (!now && t - last_sync < kJournalSync) return;
    last_sync = t;
    const int fd = journal.take_dirty();
    lock.unlock();
    ::fdatasync(fd);
    lock.lock();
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

  // A reloaded site file. A removed unit's retained state says offline, and the unit is heard no
  // more (its control topic ignored); an added unit, or a changed one started again (in its old
  // place, its counts from zero), is published from its first cycle on, its command topic
  // subscribed.
  void site_changed(const site::UnitEvent& e) {
    if (e.site) site.units = e.site->units;  // the site's name and topics stay
    const std::string base = config.prefix + "/" + site.name + "/" + e.unit;
    const auto found = unit_index.find(e.unit);
    if (e.kind == site::UnitEvent::Kind::unit_removed) {
      if (found == unit_index.end()) return;
      Unit& u = units[static_cast<size_t>(found->second)];
      // A changed unit comes back at once: its state goes on from its next cycle, no flap.
      if (e.reason != "changed") {
        u.state.online = false;
        u.state_pending = false;
        u.state_stamped = true;
        u.state_due = true;
      }
      control_topics.erase(u.base + "/control/set");
      unit_index.erase(found);
      return;
    }
    if (found != unit_index.end()) return;
    int index = -1;
    for (size_t i = 0; i < units.size(); ++i)
      if (units[i].base == base) index = static_cast<int>(i);
    if (index < 0) {
      Unit u;
      u.name = e.unit;
      u.base = base;
      units.push_back(std::move(u));
      index = static_cast<int>(units.size() - 1);
    } else {
      Unit& u = units[static_cast<size_t>(index)];
      u.state = UnitState{};
      u.active.clear();
    }
    unit_index[e.unit] = index;
    control_topics[base + "/control/set"] = index;
    if (config.allow_control && connected) to_subscribe.push_back(base + "/control/set");
  }

  void on_event(const site::UnitEvent& e) {
    if (e.kind == site::UnitEvent::Kind::unit_added ||
        e.kind == site::UnitEvent::Kind::unit_removed) {
      site_changed(e);
      return;
    }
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
        if (e.values) {
          u.latest = e.values;
          u.latest_cycle = e.cycle;
          u.latest_time = e.time;
          u.values_due = true;
          if (due(false, u.snapshot_stamped, u.last_snapshot, e.time,
                  config.snapshot_interval_s))
            u.snapshot_due = true;
        }
        if (config.document && e.document && (!u.document || *u.document != *e.document)) {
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
      case site::UnitEvent::Kind::history_resumed:
        // The unit polls on either way; its state says at once whether it is still stored.
        urgent = u.state.history_failed != (e.kind == site::UnitEvent::Kind::history_failed);
        u.state.history_failed = e.kind == site::UnitEvent::Kind::history_failed;
        u.state.history_reason = u.state.history_failed ? e.reason : std::string();
        u.state_pending = true;
        break;
      case site::UnitEvent::Kind::link_stats:
        if (e.link) {
          u.link = e.link;
          u.link_time = e.time;
          u.link_pending = true;
        }
        break;
      case site::UnitEvent::Kind::control_result:
        break;  // our own commands are answered through the gate's callback
      case site::UnitEvent::Kind::unit_added:
      case site::UnitEvent::Kind::unit_removed:
        break;  // above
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
  }

  // --- libmosquitto's thread ---

  void on_connect(int rc) {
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

  void on_disconnect(int rc) {
    std::lock_guard<std::mutex> lock(mu);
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

  void on_publish(int mid) {
    std::unique_lock<std::mutex> lock(mu);
    const auto retained = retained_mids.find(mid);
    if (offline_mid >= 0 && mid == offline_mid) {
      offline_acked = true;
    } else if (retained != retained_mids.end()) {
      units[static_cast<size_t>(retained->second.first)]
          .busy[static_cast<int>(retained->second.second)] = false;
      retained_mids.erase(retained);
    } else if (reliable_mids.count(mid) > 0) {
      // The broker has it: the journal may forget it.
      journal.done(reliable_mids[mid]);
      reliable_mids.erase(mid);
      if (reliable_mids.empty()) stale = false;
    } else if (ignored_mids.erase(mid) == 0 && flushing) {
      // Its publisher has not settled it yet.
      early_acks.insert(mid);
    }
    flush(lock);
    changed.notify_all();
  }

  std::string connect_error(int rc) const {
    return "cannot reach the broker at " + where() + ": " +
           (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc));
  }

  // Our own thread for what the library's thread does not do: the first connection (its thread
  // gives up on a first refusal), and a new start after a failed TLS handshake, which ends the
  // library's thread (a certificate rotated, a proxy in the way). Each address of the broker's
  // name is tried first; the library's connection then finds the one that answers.
  void connector() {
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

  // A command's answer: on control/result, and on the command's response topic with its
  // correlation data when it gave one (MQTT 5).
  struct ReplyTo {
    std::string topic;
    bool correlated = false;
    std::string correlation;
  };
  void answer(const std::string& topic, const std::string& payload) {
    answer(topic, payload, ReplyTo());
  }
  void answer(const std::string& topic, const std::string& payload, const ReplyTo& reply) {
    std::unique_lock<std::mutex> lock(mu);
    queue_reliable(Reliable{topic, payload, -1});
    if (!reply.topic.empty()) {
      Reliable r{reply.topic, payload, -1};
      r.correlated = reply.correlated;
      r.correlation = reply.correlation;
      queue_reliable(std::move(r));
    }
    flush(lock);
  }

  void on_message(const mosquitto_message* m, const mosquitto_property* properties) {
    if (m == nullptr || m->topic == nullptr) return;
    std::string result_topic;
    std::string unit_name;
    {
      // Read under the lock: a reload may add units (and move the table) meanwhile.
      std::lock_guard<std::mutex> lock(mu);
      const auto found = control_topics.find(m->topic);
      if (found == control_topics.end()) return;
      const Unit& u = units[static_cast<size_t>(found->second)];
      result_topic = u.base + "/control/result";
      unit_name = u.name;
    }
    std::string payload(static_cast<const char*>(m->payload),
                        static_cast<size_t>(m->payloadlen > 0 ? m->payloadlen : 0));
    ReplyTo reply;
    char* response = nullptr;
    if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
      // Only a plain topic of at most 256 bytes; the broker's ACL says where we may publish.
      const std::string topic = response;
      if (topic.size() <= 256 && topic.find_first_of("+#") == std::string::npos &&
          topic.rfind('$', 0) != 0 && !topic.empty())
        reply.topic = topic;
    }
    free(response);
    void* correlation = nullptr;
    uint16_t correlation_length = 0;
    if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation,
                                       &correlation_length, false)) {
      reply.correlated = true;
      reply.correlation.assign(static_cast<const char*>(correlation), correlation_length);
    }
    free(correlation);
    // Read once, before anything else is decided, so that every refusal carries its id.
    ControlMessage message;
    std::string why;
    const bool readable = parse_control_message(payload, unit_name, message, why);
    if (m->retain) {
      // A command kept by the broker would run again at every connection.
      answer(result_topic,
             control_error_json(message.id, "", "a retained command is not carried out: publish "
                                                "commands without the retain flag"),
             reply);
      return;
    }
    uint32_t expiry_s = 0;
    if (mosquitto_property_read_int32(properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry_s,
                                      false) &&
        expiry_s == 0) {
      answer(result_topic,
             control_error_json(message.id, "", "the command expired before it arrived"), reply);
      return;
    }
    if (!readable) {
      answer(result_topic, control_error_json(message.id, "", why), reply);
      return;
    }
    if (gate == nullptr) {
      answer(result_topic, control_error_json(message.id, message.command.label,
                                              "control is not allowed on this gateway"),
             reply);
      return;
    }
    std::weak_ptr<Core> weak = shared_from_this();
    const std::string id = message.id;
    const std::string label = message.command.label;
    auto done = [weak, result_topic, id, label, reply](const site::ControlOutcome& outcome) {
      if (auto core = weak.lock())
        core->answer(result_topic, control_result_json(id, label, outcome), reply);
    };
    if (!gate->submit(message.command, done, why)) {
      answer(result_topic, control_error_json(id, label, why.empty() ? "refused" : why), reply);
    }
  }
};

namespace {

MqttOutput::Core* core_of(void* user) { return static_cast<MqttOutput::Core*>(user); }

// Nothing may leave a callback into libmosquitto's C code: a throw there ends the gateway. What
// went wrong is said on stderr and the message is lost, not the process.
template <typename F>
void guarded(void* user, const char* what, F&& f) noexcept {
  try {
    f(core_of(user));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora-host: mqtt: %s failed: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "velmora-host: mqtt: %s failed\n", what);
  }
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
  if (!c.config.journal_dir.empty() && !c.journal.is_open()) {
    // Only this site's own event topics are sent again: an entry for any other topic (a
    // wildcard, an empty one, another gateway's commands, a response topic whose correlation
    // data is gone) is dropped.
    auto own_topic = [&c](const std::string& topic) {
      for (const Core::Unit& u : c.units)
        if (topic == u.base + "/alarm" || topic == u.base + "/control/result") return true;
      return false;
    };
    std::string why;
    if (!c.journal.open(c.config.journal_dir + "/" + c.site.name + ".mqtt-journal", own_topic,
                        why))
      return fail(why);
    if (c.journal.skipped_lines() > 0)
      c.log(std::to_string(c.journal.skipped_lines()) +
            " lines of the MQTT journal could not be read and were skipped");
    if (c.journal.foreign_entries() > 0)
      c.log(std::to_string(c.journal.foreign_entries()) +
            " entries of the MQTT journal were for topics not this site's and were dropped");
    // What a run before this one left unacknowledged goes first, in its order.
    for (const AlarmJournal::Entry& e : c.journal.waiting()) {
      int unit = -1;
      for (size_t i = 0; i < c.units.size(); ++i)
        if (e.topic == c.units[i].base + "/alarm") unit = static_cast<int>(i);
      c.keep_reliable(Core::Reliable{e.topic, e.payload, unit, e.serial});
    }
    c.next_serial = c.journal.next_serial();
    if (!c.journal.waiting().empty())
      c.log(std::to_string(c.journal.waiting().size()) +
            " alarm events and answers from the journal wait for the broker");
  }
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

void MqttOutput::handle(const site::UnitEvent& event) {
  std::unique_lock<std::mutex> lock(core_->mu);
  core_->on_event(event);
  core_->sync_journal(lock, false);
  core_->flush(lock);
}

void MqttOutput::dropped(long count) {
  // Only documents and link tables are ever dropped before us; the next ones replace them.
  (void)count;
}

}  // namespace mqtt
