// The per-cycle report of every alarm point to the host's threshold machinery.
#include <string>

#include "device/velmora.h"
#include "signals/alarm_list.h"

namespace {
constexpr int kCheckKind = 2;
const char* const kCheckId = "12018";
}  // namespace

void Velmora::RunCheckThreshold() {
  // Modes 1, 2 and 3 leave alarm evaluation to others.
  if (b_mode_ == 1 || b_mode_ == 2 || b_mode_ == 3) return;
  const Velmora_Data_t record = snapshot();
  const signals::AlarmList alarms = signals::alarm_list(reinterpret_cast<const uint8_t*>(&record));
  for (const signals::AlarmState& alarm : alarms) {
    const std::string id1 = kCheckId, id2 = kCheckId, name1 = alarm.key, name2 = alarm.key;
    const unsigned short seq = check_seq_;
    check_seq_ = static_cast<unsigned short>(seq + 1);
    CheckThresholdBool(kCheckKind, id1, id2, name1, name2, alarm.set, seq);
  }
}
