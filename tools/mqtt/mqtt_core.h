#pragma once
// The MQTT output's shared state, for its parts: the session (mqtt_session.cpp: connect, will,
// reconnect), publishing (mqtt_publishing.cpp: by exception and snapshots), the durable queue
// (mqtt_durable_queue.cpp: alarm events and answers with their journal) and the command intake
// (mqtt_command_intake.cpp). Everything here is guarded by `mu` unless its comment says
// otherwise; the library is never called with `mu` held, and neither is the disk synced.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <mosquitto.h>

#include "tools/mqtt/alarm_journal.h"
#include "tools/mqtt/mqtt_output.h"
#include "tools/mqtt/payloads.h"

namespace mqtt {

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

  void count(int unit, const std::string& topic, size_t payload);

  // What may go now, taken out of the queues and marked as handed over; with `mu` held.
  std::vector<Outgoing> collect();

  Outgoing retained_message(int unit, Kind kind, std::string topic, std::string text);

  // Hands what may go to the library, `mu` released meanwhile; called and returns with `lock`
  // (on `mu`) held. Whoever finds a hand-over under way leaves it to that thread, which collects
  // again until nothing is left.
  void flush(std::unique_lock<std::mutex>& lock);

  // What the library took is counted and its id remembered; what it refused goes back to wait.
  // False when anything was refused (the connection is going: no use trying again now).
  bool settle(std::vector<Outgoing>& batch, const std::vector<std::pair<int, int>>& results,
              long at);

  // Every retained message of every unit written to the socket, none waiting its turn.
  bool retained_settled() const;

  bool open_journal(std::string& why);
  void queue_reliable(Reliable r);

  void keep_reliable(Reliable r);

  // What was appended goes to the disk at most this far apart (and at the end). Called and
  // returns with `lock` (on `mu`) held; the disk's sync runs without it, so the library's
  // callbacks never wait for the disk.
  void sync_journal(std::unique_lock<std::mutex>& lock, bool now);

  // A retained kind published now when `urgent` or its interval has passed since the last one.
  static bool due(bool urgent, bool& stamped, site::WallClock::time_point& last,
                  site::WallClock::time_point now, double interval_s);

  // A reloaded site file. A removed unit's retained state says offline, and the unit is heard no
  // more (its control topic ignored); an added unit, or a changed one started again (in its old
  // place, its counts from zero), is published from its first cycle on, its command topic
  // subscribed.
  void site_changed(const site::UnitEvent& e);

  void on_event(const site::UnitEvent& e);

  // --- libmosquitto's thread ---

  void on_connect(int rc);

  void on_disconnect(int rc);
  void lost(int rc);  // with `mu` held: what a lost connection changes here

  void on_publish(int mid);

  std::string connect_error(int rc) const;

  // Our own thread for what the library's thread does not do: the first connection (its thread
  // gives up on a first refusal), and a new start after a failed TLS handshake, which ends the
  // library's thread (a certificate rotated, a proxy in the way). Each address of the broker's
  // name is tried first; the library's connection then finds the one that answers.
  void connector();

  void on_subscribe(int granted_count, const int* granted);

  // The library logs from inside its own calls, some made with `mu` held (a handshake inside
  // mosquitto_connect_async): the log keeps to its own lock.
  void on_log(int level, const char* text);

  // A command's answer: on control/result, and on the command's response topic with its
  // correlation data when it gave one (MQTT 5).
  struct ReplyTo {
    std::string topic;
    bool correlated = false;
    std::string correlation;
  };
  void answer(const std::string& topic, const std::string& payload);
  void answer(const std::string& topic, const std::string& payload, const ReplyTo& reply);

  void on_message(const mosquitto_message* m, const mosquitto_property* properties);
};

}  // namespace mqtt
