#pragma once
// The Sparkplug output's state, for its parts: the session (sparkplug_output.cpp: connect with
// the will, reconnect, the clean stop) and the node (sparkplug_node.cpp: births, data, deaths
// and the commands that arrive). One thread, the session's, calls the library and runs its
// callbacks; the other threads (the bus's handle(), a line's command answer) only touch what
// `mu` guards.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mosquitto.h>

#include "tools/sparkplug/sparkplug_output.h"
#include "tools/sparkplug/sparkplug_payloads.h"

namespace sparkplug {

struct SparkplugOutput::Core : std::enable_shared_from_this<SparkplugOutput::Core> {
  struct Unit {
    std::string name;
    int slot = 0;  // its aliases' block, kept for the run
    // The engine's latest values and what the broker's subscribers were told in the last
    // DBIRTH and DDATA.
    std::shared_ptr<const std::vector<site::SignalValue>> latest;
    std::shared_ptr<const std::vector<site::SignalValue>> told;
    site::WallClock::time_point latest_time;
    bool fresh = false;         // values not yet compared with what was told
    bool online = false;        // the engine hears it
    bool went_offline = false;  // since the last pass: its death is due if it was born
    bool born = false;          // a DBIRTH on this connection (after the node's birth)
    bool removed = false;       // the reloaded site no longer has it
    std::string result;         // the last command's answer
    bool result_due = false;
  };

  mqtt::MqttConfig config;
  site::SiteInfo site;
  site::ControlGate* gate = nullptr;
  std::string node;  // the edge node's id

  // --- guarded by `mu` ---
  mutable std::mutex mu;
  std::condition_variable changed;
  std::vector<Unit> units;
  int next_slot = 1;
  long cycles = 0;
  bool running = false;
  bool stop_asked = false;
  bool connected = false;
  bool ever_connected = false;
  bool refused = false;
  bool subscribed = false;
  std::string error;
  std::string last_logged;
  long messages = 0;
  long bytes = 0;
  double drain_s = 2;

  // --- the session's thread only ---
  mosquitto* mosq = nullptr;
  std::thread worker;
  bool session = false;     // a TCP session is open (CONNACK or not)
  uint64_t bd_seq = 0;      // of the will on the current session
  uint64_t next_bd_seq = 0;
  unsigned seq = 0;         // the next message's
  bool node_born = false;
  bool rebirth_due = false;
  bool host_online = true;  // without a primary host the births go at once
  long long host_time = 0;
  long units_online_told = -1;
  int ndeath_mid = -1;
  bool ndeath_acked = false;

  Unit* find(const std::string& name);
  Unit& add_unit(const std::string& name);

  void log(const std::string& line);
  void log_once(const std::string& line);
  std::string where() const { return config.host + ":" + std::to_string(config.port); }
  std::string topic(const char* type) const { return node_topic(config.sparkplug_group, type, node); }
  std::string topic(const char* type, const std::string& unit) const {
    return device_topic(config.sparkplug_group, type, node, unit);
  }

  // The session's thread: connects, runs the library, publishes what is due; at the stop,
  // NDEATH and the disconnection.
  void run();
  bool connect_once();
  void lost();
  void farewell();

  // The node: what is due now, published (the session's thread, `mu` not held).
  void publish_due();
  void publish(const std::string& topic, const std::string& payload, int qos = 0, int* mid = nullptr);
  unsigned next_seq();

  // The library's callbacks (on the session's thread).
  void on_connect(int rc);
  void on_message(const mosquitto_message* m);
  void on_publish(int mid);
  void on_subscribe();

  void node_command(const mosquitto_message* m);
  void device_command(const std::string& unit, const mosquitto_message* m);
  void host_state(const mosquitto_message* m);
  void answer(const std::string& unit, const std::string& text);
};

}  // namespace sparkplug
