#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "host/runtime/modbus_link.h"
#include "tools/history/retention.h"
#include "tools/simulator/fault_plan.h"
#include "tools/simulator/scenario.h"

// The site file: a site's lines and the units on each, as JSON.
//   {"name": "room-a", "probe_s": 30,
//    "lines": [{"port": "/dev/ttyUSB0", "baud": 9600, "parity": "N", "data_bits": 8,
//               "stop_bits": 1, "timeout_ms": 1000, "gap_ms": 0,
//               "units": [{"name": "crac-1", "slave": 1, "data_id": 101,
//                          "settings": {...} or "FILE", "interval_s": 1, "history": "FILE"}]}],
//    "mqtt": {...}, "modbus_tcp": {...}, "snmp": {...}, "history_days": 31, "history_max_mb": 512, "history_interval_s": 0}
// A line without "port" is simulated: each of its units is served from its own "record" and/or
// "scenario" file, with the line's "line_timing" and fault options ("fault", "fault_at",
// "fault_rate", "seed", "slow_ms"). Relative paths are relative to the site file's directory.
namespace site {

struct UnitConfig {
  std::string name;
  int slave = 1;
  uint32_t data_id = 1;
  Json::Value settings{Json::objectValue};  // what InitSetting is given
  std::string settings_file;                 // where it came from, when from a file
  double interval_s = 1.0;                   // start of one cycle to the start of the next
  std::string history;                       // the unit's history file, if any
  // Else, with a site history folder (--history-dir): a file a day in history_dir/NAME/.
  std::string history_dir;
  history::Limits history_limits;            // the site's, for its history folder
  double history_interval_s = 0;             // at most one record kept per interval; 0: all

  // Where the unit's history is read back: its file, or its folder of day files.
  std::string history_path() const {
    return !history.empty() || history_dir.empty() ? history : history_dir + "/" + name;
  }
  std::string record;                        // simulated lines: the unit's recorded record
  std::string scenario;                      // simulated lines: values set over it
  // Simulated lines: the unit's values follow a model of the room and the unit ("model"), at
  // the site's "speed" (model seconds per second).
  bool model = false;
  sim::ModelParams model_params;
  std::string model_text;                    // "model" as written, to tell a changed unit
  double speed = 1;

  sim::ImageSources image_sources() const {
    sim::ImageSources s{record, scenario};
    s.model = model;
    s.model_params = model_params;
    s.speed = speed;
    return s;
  }
};

struct LineConfig {
  SerialSettings serial;   // device empty: a simulated line; serial.slave is unused
  bool line_timing = false;
  sim::FaultPlan faults;   // simulated lines only
  double probe_s = 30.0;   // an offline unit is tried once in this many seconds
  int offline_after = 3;   // failed cycles in a row that make a unit offline
  std::vector<UnitConfig> units;

  bool simulated() const { return serial.device.empty(); }
  // The line's name in messages and in UnitInfo: its port, or "simulated line N".
  std::string label;
};

struct SiteConfig {
  std::string name = "velmora";
  std::vector<LineConfig> lines;
  Json::Value mqtt;   // kept as given for the MQTT output; null when absent
  Json::Value modbus_tcp;  // kept as given (its shape checked) for the Modbus TCP face
  Json::Value snmp;        // kept as given (its shape checked) for the SNMP face
  history::Limits history_limits;
  double history_interval_s = 0;
  std::string file;   // the site file, when read from one

  size_t unit_count() const;
  // Every unit without a history file of its own keeps a file a day in FOLDER/UNIT/.
  void set_history_dir(const std::string& folder);
};

// Safe for topic and URL parts: [A-Za-z0-9_.-], 1..64 characters, not "." or "..".
bool valid_name(const std::string& name);

// Reads and checks a site file. False with one line naming the member at fault, e.g.
// "lines[1].units[0].slave: 300 is not 1..247".
bool parse_site(const std::string& text, const std::string& base_dir, SiteConfig& site,
                std::string& error);
bool load_site(const std::string& path, SiteConfig& site, std::string& error);

// The path with symlinks, "." and ".." resolved; for a file not made yet, its folder's.
std::string resolved_path(const std::string& path);

}  // namespace site
