/*
 * Prints one unit's JSON document as a readable table: the time, the active alarms, then the
 * signals by section. print_table parses the text, walks the point tables and looks each point up
 * in the document, at the top level or in the compressor object. A lookup that finds nothing
 * yields a null value, which the text helpers turn into "-", so a missing member costs one cell
 * and not the table. The language picks labels, units and value texts; the headings are English in
 * both.
 */
#include "tools/console/table_view.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <json/json.h>

#include "device/velmora_data.h"
#include "signals/render.h"

namespace console {

namespace {

using namespace signals;

struct Section {
  const char* title;
  // Unused slots must be written as -1: one left out would be 0, a block of the indoor unit. The
  // indoor unit fills all five, so a sixth block needs a larger array.
  int blocks[5];  // indexes in velmora::kBlocks, -1 after the last
};

// The unit's parts, each from its bit and register blocks.
const Section kSections[] = {
    {"Indoor unit", {0, 1, 3, 4, 5}},
    {"Compressor system A", {2, 6, -1, -1, -1}},
    {"Outdoor unit 1", {7, 8, -1, -1, -1}},
    {"Pump cabinet 1", {9, 10, -1, -1, -1}},
    {"Electricity meter", {11, -1, -1, -1, -1}},
    {"Unit parameters", {12, -1, -1, -1, -1}},
};

bool in_section(const Section& s, const Source& source) {
  const int block = block_of(source);
  for (int b : s.blocks)
    if (b == block) return true;
  return false;
}

const Json::Value& object_of(const Json::Value& document, Obj object) {
  // The result is a reference, so the null value returned for a missing object must outlive the
  // call.
  static const Json::Value none;
  if (object == Obj::top) return document;
  const Json::Value& compressor = document[kCompressorKey];
  return compressor.isObject() ? compressor : none;
}

const Json::Value& member_of(const Json::Value& object, const char* key) {
  static const Json::Value none;
  // Indexing by key a value that is neither an object nor null is an error in jsoncpp, so the type
  // is tested first.
  return object.isObject() ? object[key] : none;
}

bool alarm_active(const Json::Value& document, const AlarmPoint& p) {
  // The flag sits in the alert member under the same key as the alarm's text, and anything but a
  // boolean true counts as inactive.
  const Json::Value& flags = member_of(object_of(document, p.object), kAlertArrayKey);
  const Json::Value& flag = member_of(flags, p.key);
  return flag.isBool() && flag.asBool();
}

// Columns a text takes on a terminal: East Asian wide characters take two.
size_t columns(const std::string& text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t code = c;
    size_t length = 1;
    // The lead byte gives the sequence's length and first bits, and each following byte adds six.
    // E4 B8 AD starts as 4, becomes 0x138, then 0x4E2D, a wide character that takes two columns.
    if (c >= 0xF0) length = 4, code = c & 0x07;
    else if (c >= 0xE0) length = 3, code = c & 0x0F;
    else if (c >= 0xC0) length = 2, code = c & 0x1F;
    for (size_t k = 1; k < length && i + k < text.size(); ++k)
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    const bool wide = (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
                      (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
                      (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
                      (code >= 0xFFE0 && code <= 0xFFE6);
    width += wide ? 2 : 1;
  }
  return width;
}

// The label column fits nearly every label: Chinese names are short, English ones longer.
size_t label_columns(Language language) { return language == Language::en ? 58 : 44; }

void row(std::ostream& out, const std::string& label, const std::string& value,
         Language language) {
  const size_t width = label_columns(language);
  const size_t used = columns(label);
  // A label as wide as the column or wider still gets one space before its value.
  out << "  " << label << std::string(used < width ? width - used : 1, ' ') << value << '\n';
}

// A number with as many decimals as its divisor gives it: tenths one, hundredths two.
std::string number(const Json::Value& v, int decimals) {
  if (!v.isNumeric()) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v.asDouble());
  return text;
}

std::string text(const Json::Value& v) { return v.isString() ? v.asString() : "-"; }

// A text the document holds that English cannot name (a reshaped document): shown as unknown
// rather than in Chinese.
constexpr const char* kUnknownEnglish = "?";

// A status point's text in English: its code table's English text for the document's text.
std::string status_english(const StatusPoint& p, const Json::Value& v) {
  if (!v.isString()) return "-";
  const char* chinese = v.asCString();
  const CodeTexts& table = kCodeTables[static_cast<int>(p.table)];
  // A slot of the code table may hold null, which strcmp must not see.
  for (int i = 0; i < 3; ++i)
    if (table.text[i] != nullptr && std::strcmp(chinese, table.text[i]) == 0)
      return table.english[i];
  return std::strcmp(chinese, kInvalidText) == 0 ? kInvalidTextEnglish : kUnknownEnglish;
}

std::string alarm_english(const Json::Value& v) {
  if (!v.isString()) return "-";
  if (v.asString() == kAlarmText) return kAlarmTextEnglish;
  if (v.asString() == kNormalText) return kNormalTextEnglish;
  return kUnknownEnglish;
}

std::string with_unit(const std::string& value, const char* unit) {
  return value == "-" || unit[0] == '\0' ? value : value + " " + unit;
}

int decimals_of(const AnaloguePoint& p) {
  // A scaled point with divisor 10 gets 1 decimal, with 100 it gets 2; another divisor or
  // rendering gets none.
  if (p.rendering != Rendering::scaled) return 0;
  return p.divisor == 100 ? 2 : p.divisor == 10 ? 1 : 0;
}

// One row of a section, in register order.
struct Row {
  Source source;
  std::string label;
  std::string value;
};

}  // namespace

Language language_of_locale(const char* lc_all, const char* lc_messages, const char* lang) {
  const char* locale = nullptr;
  // The first variable that is set and not empty decides; later ones are not looked at.
  for (const char* v : {lc_all, lc_messages, lang})
    if (v != nullptr && v[0] != '\0') {
      locale = v;
      break;
    }
  if (locale == nullptr || std::strncmp(locale, "zh", 2) == 0) return Language::zh;
  // "en_US.UTF-8" is cut to "en" and gives English; "C.UTF-8" is cut to "C" and gives Chinese,
  // like an unset locale.
  const std::string name(locale, std::strcspn(locale, "_.@"));
  if (name == "C" || name == "POSIX") return Language::zh;
  return Language::en;
}

Language table_language(const std::string& option) {
  // Any other option, an empty one included, leaves the choice to the environment.
  if (option == "en") return Language::en;
  if (option == "zh") return Language::zh;
  return language_of_locale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                            std::getenv("LANG"));
}

bool print_table(const std::string& document_text, std::ostream& out, std::string& error,
                 Language language) {
  const bool en = language == Language::en;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value document;
  std::string why;
  if (!reader->parse(document_text.data(), document_text.data() + document_text.size(), &document,
                     &why) ||
      !document.isObject()) {
    // Nothing has been written to out yet, so a refused document leaves no half table.
    error = "the document is not a JSON object" + (why.empty() ? "" : ": " + why);
    return false;
  }

  out << "Signals at " << text(document[kTimeKey]) << '\n';
  // Gathered first because the heading prints their number before the rows.
  std::vector<const AlarmPoint*> active;
  for (const AlarmPoint& p : kAlarmPoints)
    if (alarm_active(document, p)) active.push_back(&p);
  out << "Active alarms (" << active.size() << ")\n";
  for (const AlarmPoint* p : active) {
    const Json::Value& v = member_of(object_of(document, p->object), p->key);
    row(out, en ? p->label : p->key, en ? alarm_english(v) : text(v), language);
  }

  for (const Section& s : kSections) {
    std::vector<Row> rows;
    // Status, analogue and alarm points come from three tables; the sort below merges them.
    for (const StatusPoint& p : kStatusPoints) {
      if (!in_section(s, p.source)) continue;
      const Json::Value& v = member_of(object_of(document, p.object), p.key);
      rows.push_back({p.source, en ? p.label : p.key, en ? status_english(p, v) : text(v)});
    }
    for (const AnaloguePoint& p : kAnaloguePoints) {
      if (!in_section(s, p.source)) continue;
      const std::string value =
          number(member_of(object_of(document, p.object), p.key), decimals_of(p));
      rows.push_back({p.source, en ? p.label : p.key, en ? with_unit(value, p.unit) : value});
    }
    for (const AlarmPoint& p : kAlarmPoints) {
      if (!in_section(s, p.source)) continue;
      const Json::Value& v = member_of(object_of(document, p.object), p.key);
      rows.push_back({p.source, en ? p.label : p.key, en ? alarm_english(v) : text(v)});
    }
    // Stable, so rows whose sources compare equal keep the order status, analogue, alarm.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return precedes(a.source, b.source); });
    out << '\n' << s.title << " (" << rows.size() << ")\n";
    for (const Row& r : rows) row(out, r.label, r.value, language);
  }
  out.flush();
  return true;
}

}  // namespace console
