#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tools/alarm_log/alarm_events.h"
#include "tools/alarm_log/log_file.h"
#include "tools/site/unit_event.h"

// The alarm log of a site: every raised and cleared alarm of each unit, kept beside the unit's
// history (DIR/UNIT/alarms.log) when the site has a history directory, else in memory for the
// run. An alarm is raised and cleared by the engine's alarm events (one per transition of one of
// the unit's alarm points, in every mode of its settings, never dropped); each completed cycle's
// list of standing alarms confirms them. Across a restart the log is read back: an alarm that
// stood when the process stopped and still stands after the unit's first cycle stays one alarm;
// one that no longer stands was cleared meanwhile, and is closed at that cycle. A unit a reload
// removes has its file closed and its alarms let go.
namespace alarm_log {

struct Bounds {
  FileBounds file;              // per unit, on disk
  size_t max_entries = 5000;    // per unit, in memory
};

class AlarmLog : public site::Output {
 public:
  // `dir` empty: in memory only.
  AlarmLog(std::vector<std::string> units, std::string dir, Bounds bounds = {});

  // Reads each unit's log back. A unit whose file cannot be read or written keeps its log in
  // memory, and `warnings` says why (one line each).
  void open(std::vector<std::string>& warnings);

  void handle(const site::UnitEvent& event) override;

  bool has_unit(const std::string& unit) const;
  // The alarms of a unit (or of every unit, `unit` empty) that stood at some time in
  // [from_ms, to_ms], newest raised first; at most `max` of them.
  std::vector<Entry> entries(const std::string& unit, int64_t from_ms, int64_t to_ms,
                             size_t max) const;
  // Where a unit's log is kept ("" in memory).
  std::string path(const std::string& unit) const;

 private:
  struct Unit {
    UnitAlarms alarms;
    std::unique_ptr<LogFile> file;
    bool failed = false;
  };
  void record(const std::string& name, Unit& u, const Event& e, int64_t now_ms);
  // Reads a unit's log back and opens it to append; in memory, with a warning, when it cannot.
  void open_unit(const std::string& name, Unit& u, int64_t now, std::vector<std::string>& warnings);

  std::vector<std::string> order_;
  std::string dir_;
  Bounds bounds_;
  mutable std::mutex mutex_;
  std::map<std::string, Unit> units_;
};

}  // namespace alarm_log
