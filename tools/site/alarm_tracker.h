#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/site/unit_event.h"

namespace site {

// A unit's alarms as the engine works them out: after each completed cycle, the record's alarm
// points compared with those of the unit's last completed cycle, whatever mode the plug-in runs
// its own rule checks in. Each point that changed is one alarm event (raised or cleared), counted
// per unit from 1. Between completed cycles (a broken cycle, an offline unit) the alarms last
// known stand as they were: nothing is cleared by a unit that does not answer. A unit that
// starts again (a reload that changed it) starts from no alarms and counts from 1 again.
class AlarmTracker {
 public:
  // The transitions of `record` (velmora::kRecordSize bytes), in catalog order, with unit, cycle
  // and time filled from `cycle`; returns the alarm points standing now (catalog indexes, in
  // catalog order), the same shared list as long as nothing changes.
  std::shared_ptr<const std::vector<int>> update(const uint8_t* record, const UnitEvent& cycle,
                                                 std::vector<UnitEvent>& transitions);
  std::shared_ptr<const std::vector<int>> standing() const { return standing_; }

 private:
  std::vector<bool> raised_;  // by position in alarm_indexes()
  std::shared_ptr<const std::vector<int>> standing_ = std::make_shared<const std::vector<int>>();
  unsigned seq_ = 0;
};

}  // namespace site
