#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/site/control_command.h"
#include "tools/site/signal_catalog.h"

// What a unit of a site tells the outputs (console, history, live page, MQTT). Events are built
// on a line's thread and handed to every output through its own bounded queue; large payloads
// (record, document text, link table) are shared, never copied per output.
namespace site {

using WallClock = std::chrono::system_clock;

// One row of a unit's link table: what happened to one request block on the line.
struct BlockStats {
  std::string name;
  long requests = 0;
  long replies = 0;
  long timeouts = 0;
  long crc_errors = 0;
  long exceptions = 0;
  long other_errors = 0;
  double last_rtt_ms = -1;  // -1 before the first reply
};

struct SiteInfo;

struct UnitEvent {
  enum class Kind {
    cycle_completed,  // record, document, cycle
    cycle_broken,     // request, reason, cycle
    alarm,            // raised, alarm_name, alarm_id, alarm_label, alarm_index, seq (engine's)
    control_result,   // command, status, confirmed, reason
    online,           // the unit answered again (or for the first time)
    offline,          // the unit failed several cycles in a row; probed at a slower pace now
    link_stats,       // link
    // The unit's history stopped taking records (reason: e.g. no space left): said once; the
    // unit goes on being polled and published, and storing is retried.
    history_failed,   // reason
    history_resumed,  // storing works again after a history_failed
    // A reloaded site file: the unit stopped, for good ("removed") or to start again with other
    // settings ("changed"); or it started (after its removal when changed). `site` is the site
    // as it is from then on. A unit's first cycle event never comes before its unit_added.
    unit_removed,     // reason, site
    unit_added,       // site
  };
  Kind kind = Kind::cycle_completed;
  std::string unit;  // the unit's name in the site
  long cycle = 0;    // the unit's cycle number, counted from 1
  WallClock::time_point time;

  std::shared_ptr<const std::vector<uint8_t>> record;  // the 839-byte record
  std::shared_ptr<const std::string> document;         // the text code 801 returned, verbatim
  // Every signal's value in the record, in catalog order (signal_catalog()), decoded once here
  // for every output.
  std::shared_ptr<const std::vector<SignalValue>> values;
  // cycle_completed: the catalog indexes of the alarm points standing after this cycle, as the
  // engine worked them out (the same truth as its alarm events), in catalog order.
  std::shared_ptr<const std::vector<int>> active_alarms;

  // cycle_completed, cycle_broken: what the cycle took on the line.
  int requests = 0;
  int errors = 0;
  double seconds = 0;

  std::string request;  // the request the cycle broke at, e.g. "read_registers 8101 38"
  std::string reason;   // why: "timeout", "crc error", ... (also a refused control command)

  // alarm: one transition of one alarm point, worked out by the engine after a completed cycle
  // from the record's alarm points, whatever the unit's mode. Never dropped.
  bool raised = false;
  std::string alarm_name;   // the point's document name
  std::string alarm_id;     // the point's stable ASCII id, e.g. "indoor.smoke"
  std::string alarm_label;  // the point's English label
  int alarm_index = -1;     // its index in signal_catalog()
  unsigned seq = 0;         // the unit's transitions counted from 1

  std::string command;  // e.g. "off", "return-temp 24.5"
  int status = -1;      // the control status word after the reply
  bool confirmed = false;

  std::shared_ptr<const std::vector<BlockStats>> link;

  std::shared_ptr<const SiteInfo> site;  // unit_added, unit_removed

  // Documents and link tables may be dropped by a slow output (the next one supersedes them);
  // alarm, control and online/offline events never are.
  bool droppable() const {
    return kind == Kind::cycle_completed || kind == Kind::link_stats;
  }
};

// A subscriber of unit events. handle() runs on the output's own thread, one event at a time, in
// the order they were published.
class Output {
 public:
  virtual ~Output() = default;
  virtual void handle(const UnitEvent& event) = 0;
  // Events this output lost because its queue was full (told to the output on its thread).
  virtual void dropped(long count) { (void)count; }
};

// The site as the outputs see it: names only, fixed until the site file is reloaded (told to the
// outputs by unit_added and unit_removed events).
struct UnitInfo {
  std::string name;
  std::string line;  // the line's port (or "simulated line N")
  int slave = 1;
  uint32_t data_id = 1;
  std::string history;  // the unit's history file, if any
};
struct SiteInfo {
  std::string name;
  std::vector<UnitInfo> units;

  const UnitInfo* find(const std::string& unit) const {
    for (const UnitInfo& u : units)
      if (u.name == unit) return &u;
    return nullptr;
  }
};

}  // namespace site
