#pragma once
#include <cstdint>

#include "signals/points.h"

// How one point's value is read from a record image and rendered.
namespace signals {

// The source's raw value: a bit byte, a register word, or one bit of a register (0 or 1).
inline uint32_t source_value(const Source& s, const uint8_t* record) {
  switch (s.kind) {
    case SourceKind::bit:
      return record[s.offset];
    case SourceKind::reg_bit:
      return (velmora::word_at(record, s.offset) >> s.bit) & 1u;
    case SourceKind::reg:
    case SourceKind::reg_pair:
      return velmora::word_at(record, s.offset);
  }
  return 0;
}

// The text of a status point: its code table's text for the value, else "无效值".
inline const char* status_text(const StatusPoint& p, const uint8_t* record) {
  const uint32_t v = source_value(p.source, record);
  const CodeTexts& table = kCodeTables[static_cast<int>(p.table)];
  if (v < 3 && table.text[v] != nullptr) return table.text[v];
  return kInvalidText;
}

// An alarm is set when its bit byte is not 0, or when its register bit is 1.
inline bool alarm_set(const AlarmPoint& p, const uint8_t* record) {
  return source_value(p.source, record) != 0;
}

// A scaled register: unsigned, divided in single precision, then widened.
inline double scaled_value(const AnaloguePoint& p, const uint8_t* record) {
  const float raw = static_cast<float>(source_value(p.source, record));
  switch (p.divisor) {
    case 10: return static_cast<double>(raw / 10.0f);
    case 100: return static_cast<double>(raw / 100.0f);
    default: return static_cast<double>(raw);
  }
}

// An energy counter: high and low register as one signed 32-bit value, in hundredths, truncated.
inline int32_t counter_value(const AnaloguePoint& p, const uint8_t* record) {
  const uint32_t high = velmora::word_at(record, p.source.offset);
  const uint32_t low = velmora::word_at(record, p.source.offset + 2);
  const int32_t raw = static_cast<int32_t>((high << 16) | low);
  return raw / 100;
}

constexpr const char* kAlarmText = "告警";
constexpr const char* kNormalText = "正常";
constexpr const char* kAlertArrayKey = "AlertArray";
constexpr const char* kCompressorKey = "压机系统A状态";
constexpr const char* kTimeKey = "更新时间";

}  // namespace signals
