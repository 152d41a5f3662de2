#pragma once
#include <array>
#include <cstdint>

#include "signals/points.h"

// The alarm list of a record: every alarm point's state, for the host's threshold machinery.
namespace signals {

struct AlarmState {
  const char* key;  // the point's name, as the document shows it
  bool set;
};
using AlarmList = std::array<AlarmState, kAlarmPointCount>;

// Every alarm point of the record in row order (rows 1..216), set or not.
AlarmList alarm_list(const uint8_t* record);

}  // namespace signals
