#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/site/unit_event.h"

// The SNMP face's picture of the site, kept from the engine's events on the output's own thread:
// each unit's latest values, counters and standing alarms, and the notifications still to send.
// The agent reads a snapshot of it under a short lock; a request from a manager never becomes one
// on the line.
namespace snmp {

struct UnitSnapshot {
  std::string name;
  std::string line;
  int slave = 1;
  bool online = false;
  uint32_t completed = 0;  // counters wrap as Counter32 does
  uint32_t broken = 0;
  int64_t last_good_s = 0;  // seconds since the epoch; 0 before the first good cycle
  std::shared_ptr<const std::vector<site::SignalValue>> values;  // catalog order
  // Catalog index -> when it was raised (seconds since the epoch), the points standing now.
  std::map<int, int64_t> alarms;
};

struct Snapshot {
  std::string site;
  uint64_t generation = 0;  // changes whenever anything in it does
  std::vector<UnitSnapshot> units;  // site order; a unit's index in the tables is its place + 1
};

// What a manager is told without asking.
struct Notice {
  enum class Kind { alarm_raised, alarm_cleared, unit_offline, unit_online };
  Kind kind = Kind::alarm_raised;
  std::string unit;
  int point = -1;  // catalog index (alarms)
  int64_t time_s = 0;
};

class SnmpImage : public site::Output {
 public:
  // At most this many notices wait for the agent; past it the oldest goes (and is counted).
  static constexpr size_t kMaxNotices = 256;

  explicit SnmpImage(const site::SiteInfo& info);

  void handle(const site::UnitEvent& event) override;

  // Called (on the output's thread) after a notice was queued: the agent wakes to send it.
  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }

  Snapshot snapshot() const;
  uint64_t generation() const;
  // The notices queued so far, oldest first, and how many were lost to the bound since last asked.
  std::vector<Notice> take_notices(long& lost);

 private:
  void add_unit(const site::UnitInfo& info);
  void notify(Notice notice);

  mutable std::mutex mutex_;
  Snapshot state_;
  std::deque<Notice> notices_;
  long lost_ = 0;
  std::function<void()> wake_;
};

}  // namespace snmp
