#pragma once
#include <cstddef>
#include <cstdint>

#include "signals/record.h"

// Row types of the point tables. Rows are constant data, one per line, written the way the unit's
// register map names them (bit 7001, register 7038 bit 0, registers 8801/8802); the record offset
// follows from the address by the record's locating rule. Beside the unit's Chinese key, which is
// the document's member name, each row carries an ASCII id (section, a dot, a snake_case name;
// stable, unique in the unit, for tools that cannot use the key) and an English label.
namespace signals {

// The object of the document that receives a point.
enum class Obj : uint8_t { top, compressor };  // compressor: the member "压机系统A状态"

enum class SourceKind : uint8_t { bit, reg, reg_bit, reg_pair };

struct Source {
  SourceKind kind;
  uint16_t address;  // the bit, the register, or a pair's high register
  uint8_t bit;       // reg_bit: bit number, 0 = least significant
  int16_t offset;    // record offset (the bit's byte, or the register's low byte)
};

constexpr Source bit(int address) {
  return {SourceKind::bit, static_cast<uint16_t>(address), 0,
          static_cast<int16_t>(velmora::locate(velmora::BlockKind::bits, address))};
}
constexpr Source reg(int address) {
  return {SourceKind::reg, static_cast<uint16_t>(address), 0,
          static_cast<int16_t>(velmora::locate(velmora::BlockKind::registers, address))};
}
constexpr Source reg_bit(int address, int n) {
  return {SourceKind::reg_bit, static_cast<uint16_t>(address), static_cast<uint8_t>(n),
          static_cast<int16_t>(velmora::locate(velmora::BlockKind::registers, address))};
}
// An energy counter: high register first, the low register is the next address.
constexpr Source reg_pair(int high_address) {
  return {SourceKind::reg_pair, static_cast<uint16_t>(high_address), 0,
          static_cast<int16_t>(velmora::locate(velmora::BlockKind::registers, high_address))};
}

// Index in velmora::kBlocks of the block that holds a source, or -1.
constexpr int block_of(const Source& s) {
  const velmora::BlockKind k =
      s.kind == SourceKind::bit ? velmora::BlockKind::bits : velmora::BlockKind::registers;
  return velmora::block_of(k, s.address);
}

// True when a is rendered before b: record order, and within one register bit order.
constexpr bool precedes(const Source& a, const Source& b) {
  return a.offset < b.offset || (a.offset == b.offset && a.bit < b.bit);
}

enum class CodeTable : uint8_t {
  power_state, slave_master, off_on, stop_on, no_yes, open_closed, normal_fault, fault_stop,
  shutdown_source, off_quickstart, sub_mode, breaker_state, ats_mode, off_limit_reduce,
  off_limit_raise, normal_limit_reduce, normal_limit_raise,
};
constexpr int kCodeTableCount = 17;

struct StatusPoint {
  Obj object;
  const char* key;
  Source source;
  CodeTable table;
  const char* id;     // e.g. "indoor.power_state"
  const char* label;  // English
};

enum class Rendering : uint8_t { scaled, counter, reserved_bit };

struct AnaloguePoint {
  Obj object;
  const char* key;
  Source source;
  Rendering rendering;
  uint8_t divisor;  // 1 (none), 10 or 100; scaled registers only
  const char* id;     // e.g. "indoor.return_air_temp_avg"
  const char* label;  // English
  const char* unit;   // ASCII ("degC", "%RH", "kWh"...), "" where the value has none
};

struct AlarmPoint {
  Obj object;
  const char* key;
  Source source;  // bit or reg_bit
  const char* id;     // e.g. "indoor.smoke"
  const char* label;  // English
};

constexpr std::size_t kStatusPointCount = 58;
constexpr std::size_t kAnaloguePointCount = 186;
constexpr std::size_t kAlarmPointCount = 216;

extern const StatusPoint kStatusPoints[kStatusPointCount];
extern const AnaloguePoint kAnaloguePoints[kAnaloguePointCount];
extern const AlarmPoint kAlarmPoints[kAlarmPointCount];  // in row order, rows 1..216

// Texts of a code table for the values 0, 1 and 2 (nullptr where the table lists no value 2): the
// unit's Chinese texts, which the document carries, and their English texts.
struct CodeTexts {
  const char* text[3];
  const char* english[3];
};
extern const CodeTexts kCodeTables[kCodeTableCount];
constexpr const char* kInvalidText = "无效值";
constexpr const char* kInvalidTextEnglish = "invalid";
// An alarm point's two texts in English ("告警" and "正常" in the document).
constexpr const char* kAlarmTextEnglish = "Alarm";
constexpr const char* kNormalTextEnglish = "Normal";

// Compile-time checks shared by the point tables.

// The compressor system's bit block; its points are members of "压机系统A状态".
constexpr int kCompressorBitsBlock = velmora::block_of(velmora::BlockKind::bits, 8101);

// A table declared longer than its initialiser is padded with rows that have no key.
template <typename Row, std::size_t N>
constexpr bool all_rows_filled(const Row (&rows)[N]) {
  for (const Row& r : rows)
    if (r.key == nullptr) return false;
  return true;
}

template <typename Row, std::size_t N>
constexpr bool all_sources_located(const Row (&rows)[N]) {
  for (const Row& r : rows)
    if (r.source.offset < 0 || block_of(r.source) < 0) return false;
  return true;
}

template <typename Row, std::size_t N>
constexpr bool in_rendering_order(const Row (&rows)[N]) {
  for (std::size_t i = 1; i < N; ++i)
    if (!precedes(rows[i - 1].source, rows[i].source)) return false;
  return true;
}

template <typename Row, std::size_t N>
constexpr bool objects_follow_blocks(const Row (&rows)[N]) {
  for (const Row& r : rows)
    if ((r.object == Obj::compressor) != (block_of(r.source) == kCompressorBitsBlock))
      return false;
  return true;
}

// A non-empty text of printable ASCII characters.
constexpr bool printable_ascii(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  for (; *text != '\0'; ++text)
    if (*text < 0x20 || *text > 0x7E) return false;
  return true;
}

// A section name, a dot and a name, both of lower-case letters, digits and underscores.
constexpr bool well_formed_id(const char* id) {
  if (id == nullptr) return false;
  int dots = 0;
  bool part_empty = true;
  for (; *id != '\0'; ++id) {
    const char c = *id;
    if (c == '.') {
      if (part_empty) return false;
      ++dots, part_empty = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      part_empty = false;
    } else {
      return false;
    }
  }
  return dots == 1 && !part_empty;
}

template <typename Row, std::size_t N>
constexpr bool all_rows_in_english(const Row (&rows)[N]) {
  for (const Row& r : rows)
    if (!well_formed_id(r.id) || !printable_ascii(r.label)) return false;
  return true;
}

}  // namespace signals
