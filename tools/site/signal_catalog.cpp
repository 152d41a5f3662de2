/*
 * Describes each signal of a unit's record once and reads the values out of a record by that
 * description. The catalog is built on first use from the status, analogue and alarm point tables,
 * in that order, and then stays unchanged. A signal's position in it is its index throughout:
 * find_signal returns it, alarm_indexes lists it and decode_record fills its vector by it. Each
 * entry's row leads back to its own kind's point table, so kind must be known before row is used.
 */
#include "tools/site/signal_catalog.h"

#include <cstring>
#include <ctime>
#include <map>

#include "signals/render.h"

namespace site {

namespace {

// The unit's sections by the record's request blocks, in velmora::kBlocks order.
constexpr Section kBlockSection[velmora::kBlockCount] = {
    Section::indoor,     Section::indoor,  Section::compressor, Section::indoor,
    Section::indoor,     Section::indoor,  Section::compressor, Section::outdoor,
    Section::outdoor,    Section::pump,    Section::pump,       Section::meter,
    Section::unit_parameters,
};

std::vector<SignalInfo> build() {
  using namespace signals;
  std::vector<SignalInfo> all;
  std::map<std::string, int> seen;
  auto add = [&](Obj object, const char* key, const Source& source, const char* id,
                 const char* label, const char* unit, SignalKind kind, int divisor, bool counter,
                 int row) {
    // Testing the compressor's key by itself as well as the names seen gives the inner point the
    // longer name whichever of the two is added first.
    std::string name = key;
    // One key names two points (register 8109 at the top and a bit inside the compressor
    // object): the inner one is named by its object too.
    if (seen.count(name) != 0 || (object == Obj::compressor && key == std::string("压机系统A状态预留")))
      name = std::string(kCompressorKey) + "/" + key;
    seen[name] = static_cast<int>(all.size());
    // The section follows from the request block that the point's source lies in, not from the
    // JSON object that holds it.
    all.push_back({name, id, label, unit, kind, kBlockSection[block_of(source)], divisor, counter,
                   row});
  };
  for (size_t i = 0; i < kStatusPointCount; ++i) {
    const StatusPoint& p = kStatusPoints[i];
    add(p.object, p.key, p.source, p.id, p.label, "", SignalKind::status, 1, false,
        static_cast<int>(i));
  }
  for (size_t i = 0; i < kAnaloguePointCount; ++i) {
    const AnaloguePoint& p = kAnaloguePoints[i];
    add(p.object, p.key, p.source, p.id, p.label, p.unit, SignalKind::analogue, p.divisor,
        p.rendering == Rendering::counter, static_cast<int>(i));
  }
  for (size_t i = 0; i < kAlarmPointCount; ++i) {
    const AlarmPoint& p = kAlarmPoints[i];
    add(p.object, p.key, p.source, p.id, p.label, "", SignalKind::alarm, 1, false,
        static_cast<int>(i));
  }
  return all;
}

}  // namespace

// With no default case, a compiler that checks enum switches can point out a section added without
// a title.
const char* section_title(Section s) {
  switch (s) {
    case Section::indoor: return "Indoor unit";
    case Section::compressor: return "Compressor system A";
    case Section::outdoor: return "Outdoor unit 1";
    case Section::pump: return "Pump cabinet 1";
    case Section::meter: return "Electricity meter";
    case Section::unit_parameters: return "Unit parameters";
  }
  return "";
}

const char* section_id(Section s) {
  switch (s) {
    case Section::indoor: return "indoor";
    case Section::compressor: return "compressor";
    case Section::outdoor: return "outdoor";
    case Section::pump: return "pump";
    case Section::meter: return "meter";
    case Section::unit_parameters: return "unit";
  }
  return "";
}

// Texts are compared by content, so equal words at different addresses match, and the number
// counts only when neither side has a text. A text never equals a number.
bool SignalValue::operator==(const SignalValue& o) const {
  if ((text == nullptr) != (o.text == nullptr)) return false;
  if (text != nullptr) return std::strcmp(text, o.text) == 0;
  return number == o.number;
}

const std::vector<SignalInfo>& signal_catalog() {
  static const std::vector<SignalInfo> catalog = build();
  return catalog;
}

// Accepts a signal's name or its id, both kept in one map; -1 means neither is known. If two
// entries shared a key, the later one in the catalog would win.
int find_signal(const std::string& name) {
  static const std::map<std::string, int> index = [] {
    std::map<std::string, int> m;
    const auto& c = signal_catalog();
    for (size_t i = 0; i < c.size(); ++i) {
      m[c[i].name] = static_cast<int>(i);
      m[c[i].id] = static_cast<int>(i);
    }
    return m;
  }();
  const auto it = index.find(name);
  return it == index.end() ? -1 : it->second;
}

// Translates by looking the text up among those the signal can show: two for an alarm, up to three
// codes plus the invalid text for a status. Analogue signals and unknown texts give nullptr, so a
// caller must be ready for it.
const char* english_text(const SignalInfo& s, const char* text) {
  if (text == nullptr) return nullptr;
  if (s.kind == SignalKind::alarm) {
    if (std::strcmp(text, signals::kAlarmText) == 0) return signals::kAlarmTextEnglish;
    if (std::strcmp(text, signals::kNormalText) == 0) return signals::kNormalTextEnglish;
    return nullptr;
  }
  if (s.kind != SignalKind::status) return nullptr;
  const signals::CodeTexts& table =
      signals::kCodeTables[static_cast<int>(signals::kStatusPoints[s.row].table)];
  // A code without a text has a null slot, which strcmp must not be given.
  for (int v = 0; v < 3; ++v)
    if (table.text[v] != nullptr && std::strcmp(text, table.text[v]) == 0) return table.english[v];
  if (std::strcmp(text, signals::kInvalidText) == 0) return signals::kInvalidTextEnglish;
  return nullptr;
}

const char* english_status_text(const SignalInfo& s, const uint8_t* record) {
  // Checked before the call below, since row would otherwise index kStatusPoints with another
  // table's row.
  if (s.kind != SignalKind::status) return nullptr;
  return english_text(s, signals::status_text(signals::kStatusPoints[s.row], record));
}

// Call it for analogue signals only: the kind is not checked, and the row of a status or alarm
// would pick an unrelated point.
double analogue_value(const SignalInfo& s, const uint8_t* record) {
  const signals::AnaloguePoint& p = signals::kAnaloguePoints[s.row];
  switch (p.rendering) {
    case signals::Rendering::scaled: return signals::scaled_value(p, record);
    case signals::Rendering::counter: return signals::counter_value(p, record);
    case signals::Rendering::reserved_bit: return record[p.source.offset];
  }
  return 0;
}

// Catalog positions in ascending order, found once and kept, so that a caller need not walk the
// whole catalog for the alarms.
const std::vector<int>& alarm_indexes() {
  static const std::vector<int> indexes = [] {
    std::vector<int> out;
    const auto& catalog = signal_catalog();
    for (size_t i = 0; i < catalog.size(); ++i)
      if (catalog[i].kind == SignalKind::alarm) out.push_back(static_cast<int>(i));
    return out;
  }();
  return indexes;
}

// The kind is tested first, so row reaches kAlarmPoints only for an alarm; other signals are
// simply not standing.
bool alarm_standing(const SignalInfo& s, const uint8_t* record) {
  return s.kind == SignalKind::alarm && signals::alarm_set(signals::kAlarmPoints[s.row], record);
}

std::vector<SignalValue> decode_record(const uint8_t* record) {
  const auto& catalog = signal_catalog();
  // Sized in advance so that values[i] belongs to catalog[i]. A status fills only the text, an
  // analogue or alarm only the number, with 1 for a standing alarm and 0 otherwise.
  std::vector<SignalValue> values(catalog.size());
  for (size_t i = 0; i < catalog.size(); ++i) {
    const SignalInfo& s = catalog[i];
    switch (s.kind) {
      case SignalKind::status:
        values[i].text = signals::status_text(signals::kStatusPoints[s.row], record);
        break;
      case SignalKind::analogue:
        values[i].number = analogue_value(s, record);
        break;
      case SignalKind::alarm:
        values[i].number = signals::alarm_set(signals::kAlarmPoints[s.row], record) ? 1 : 0;
        break;
    }
  }
  return values;
}

// Reads the record's time stamp as local time, so the result depends on the time zone of the
// process. It has whole seconds only, hence a multiple of 1000.
int64_t record_time_ms(const uint8_t* record) {
  velmora::RecordTime t;
  // Copied rather than cast, as the bytes at this offset need not be aligned for the struct.
  std::memcpy(&t, record + velmora::kTimeStampOffset, sizeof t);
  std::tm tm{};
  // tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // Negative lets mktime work out whether daylight saving time applies on that date; 0 would shift
  // summer times by an hour.
  tm.tm_isdst = -1;
  const std::time_t when = std::mktime(&tm);
  // mktime's failure value becomes 0; otherwise the seconds are widened before the multiplication,
  // so it cannot overflow a 32-bit time_t.
  return when == static_cast<std::time_t>(-1) ? 0 : static_cast<int64_t>(when) * 1000;
}

}  // namespace site
