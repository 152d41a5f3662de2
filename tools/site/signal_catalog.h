#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The unit's 460 signals as the page shows them: the point tables' rows with a name unique in
// the unit, their ASCII id, English label and unit of measure, the section of the unit that the
// row's block belongs to, and each row's value read from a record by the same pure functions the
// document is written with.
namespace site {

enum class Section : uint8_t { indoor, compressor, outdoor, pump, meter, unit_parameters };
constexpr int kSectionCount = 6;
const char* section_title(Section s);  // English, e.g. "Indoor unit"
const char* section_id(Section s);  // the first part of its signals' ids, e.g. "indoor"


enum class SignalKind : uint8_t { status, analogue, alarm };

struct SignalInfo {
  std::string name;  // the document's key; qualified with its object where a key repeats
  const char* id;     // ASCII, unique in the unit and stable, e.g. "indoor.return_air_temp_avg"
  const char* label;  // English, e.g. "Return air temperature, average"
  const char* unit;   // ASCII unit of measure ("degC", "%RH", "kWh"...); "" where there is none
  SignalKind kind;
  Section section;
  int divisor;       // analogue: 1, 10 or 100 (the precision it is shown with)
  bool counter;      // analogue: an energy counter (whole numbers)
  int row;           // index in its point table
};

// A signal's value in one record: a status point's text, an analogue number, or an alarm flag
// (number 1 when set).
struct SignalValue {
  const char* text = nullptr;  // status points: the code table's text (constant data)
  double number = 0;
  bool operator==(const SignalValue& o) const;
  bool operator!=(const SignalValue& o) const { return !(*this == o); }
};

// Every signal in document order: status points, analogue points, alarm points.
const std::vector<SignalInfo>& signal_catalog();
// Index in the catalog of a signal named by its name or by its id, or -1.
int find_signal(const std::string& name_or_id);

// The English text of a status signal's value, given the text the document carries (one of its
// code table's texts, or the invalid value's); of an alarm signal's text ("告警", "正常"):
// "Alarm" or "Normal". nullptr for a text the signal cannot have.
const char* english_text(const SignalInfo& s, const char* text);
// A status signal's value in a record, in English.
const char* english_status_text(const SignalInfo& s, const uint8_t* record);

// The values of every signal in a record of velmora::kRecordSize bytes.
std::vector<SignalValue> decode_record(const uint8_t* record);
// The catalog indexes of the alarm points, in catalog order.
const std::vector<int>& alarm_indexes();
// Whether an alarm signal stands in a record (what decode_record gives as 1).
bool alarm_standing(const SignalInfo& s, const uint8_t* record);
// One analogue signal's value in a record.
double analogue_value(const SignalInfo& s, const uint8_t* record);
// The record's time stamp as milliseconds since the epoch (the stamp read as local time).
int64_t record_time_ms(const uint8_t* record);

}  // namespace site
