/*
 * Evaluates the whole alarm table against one record.
 */
#include "signals/alarm_list.h"

#include "signals/render.h"

namespace signals {

// Entry i comes from table row i + 1, so list[102] is row 103. Each key points at the table's own
// text.
AlarmList alarm_list(const uint8_t* record) {
  AlarmList list{};
  for (std::size_t i = 0; i < kAlarmPointCount; ++i)
    list[i] = {kAlarmPoints[i].key, alarm_set(kAlarmPoints[i], record)};
  return list;
}

}  // namespace signals
