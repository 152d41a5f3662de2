#pragma once
// A unit on a line as its scheduler keeps it: the pieces the line's loop (line_scheduler.cpp), its
// commands (line_commands.cpp) and its reloads (line_units.cpp) share. Inside the engine only.
#include <chrono>
#include <memory>
#include <string>

#include "host/runtime/driver.h"
#include "tools/history/unit_history.h"
#include "tools/site/alarm_tracker.h"
#include "tools/site/block_stats.h"
#include "tools/site/line_link.h"
#include "tools/site/line_scheduler.h"
#include "tools/site/unit_device.h"
#include "tools/site/unit_sink.h"

namespace site {

// Carries a unit's requests to its own slave id on the shared line, and remembers the last one
// for the events of a broken cycle.
class SlaveLink : public Link {
 public:
  SlaveLink(LineLink& line, int slave) : line_(line), slave_(slave) {}
  LinkOutcome perform(const SPModbus::Request& request, uint8_t* bits,
                      uint16_t* registers) override;
  // The request last sent, in words (e.g. "read_registers 8101 38"), for a cycle that broke at it.
  std::string last() const;

 private:
  LineLink& line_;
  int slave_;
  // Kept as it was sent and put in words only when asked: every request passes here.
  bool sent_ = false;
  SPModbus::Function function_ = SPModbus::Function::none;
  int address_ = 0;
  int count_ = 0;
};

// Owned by the line's table while the unit is on the line; a device handed out by
// LineScheduler::device() shares it, so that a unit a reload removes is freed once the last
// caller lets its device go (at once, when nobody holds it).
struct LineScheduler::Unit {
  UnitConfig config;
  std::unique_ptr<history::UnitHistory> history;
  std::unique_ptr<UnitSink> sink;
  std::unique_ptr<SlaveLink> slave_link;
  std::unique_ptr<StatsLink> stats;
  AlarmTracker alarms;
  UnitDevice made;  // last: the device goes before what it refers to
  SPModbus* device = nullptr;

  long attempted = 0;
  long completed = 0;
  long not_stored = 0;
  int failures_in_row = 0;
  bool online = false;
  bool offline = false;
  bool done = false;  // its cycles run
  Clock::time_point due{};
  Clock::time_point started{};
  DriveResult result;
};

}  // namespace site
