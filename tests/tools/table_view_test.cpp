// The human view of a document: the values of the text, labelled and grouped by the point tables.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/console/table_view.h"

namespace {

// A document as the plug-in writes it, cut down to a few members (the rest are missing).
const char kDocument[] = R"({
  "更新时间": "2024-6-11 8:5:9",
  "室内机状态回风平均温度": 23.100000381469727,
  "室内机状态总功率因数": 0.87000000476837158,
  "电量信息整机总用电量": 1000,
  "泵柜1系统A状态氟泵进口压力传感器故障": "告警",
  "AlertArray": {"泵柜1系统A状态氟泵进口压力传感器故障": true},
  "压机系统A状态": {
    "压机系统A状态高压开关状态": "断开",
    "压机系统A状态排气高压告警": "告警",
    "压机系统A状态吸气低压告警": "正常",
    "AlertArray": {"压机系统A状态排气高压告警": true, "压机系统A状态吸气低压告警": false}
  }
})";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The line of `label` after the heading that starts with `section`, or "" when it is not there.
std::string row_in(const std::vector<std::string>& lines, const std::string& section,
                   const std::string& label) {
  bool inside = false;
  for (const std::string& l : lines) {
    if (!l.empty() && l[0] != ' ') inside = l.rfind(section, 0) == 0;
    if (inside && l.rfind("  " + label + " ", 0) == 0) return l;
  }
  return "";
}

std::string value_of(const std::string& row) { return row.substr(row.find_last_of(' ') + 1); }

}  // namespace

TEST(TableView, AlarmsFirstThenEverySectionInRegisterOrder) {
  std::ostringstream out;
  std::string error;
  ASSERT_TRUE(console::print_table(kDocument, out, error)) << error;
  const std::vector<std::string> lines = lines_of(out.str());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Signals at 2024-6-11 8:5:9");
  // Both active alarms, the compressor's included, before any section; the cleared one is not.
  EXPECT_EQ(lines[1], "Active alarms (2)");
  EXPECT_EQ(value_of(row_in(lines, "Active alarms", "压机系统A状态排气高压告警")), "告警");
  EXPECT_EQ(value_of(row_in(lines, "Active alarms", "泵柜1系统A状态氟泵进口压力传感器故障")), "告警");
  EXPECT_EQ(row_in(lines, "Active alarms", "压机系统A状态吸气低压告警"), "");

  // Numbers rounded to their divisor's precision; texts unescaped; missing members as "-".
  const struct {
    const char* section;
    const char* label;
    const char* value;
  } rows[] = {
      {"Indoor unit", "室内机状态回风平均温度", "23.1"},
      {"Indoor unit", "室内机状态总功率因数", "0.87"},
      {"Electricity meter", "电量信息整机总用电量", "1000"},
      {"Compressor system A", "压机系统A状态高压开关状态", "断开"},
      {"Compressor system A", "压机系统A状态吸气低压告警", "正常"},
      {"Pump cabinet 1", "泵柜1系统A状态氟泵进口压力传感器故障", "告警"},
      {"Unit parameters", "机组回风温度", "-"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(value_of(row_in(lines, r.section, r.label)), r.value);
  }

  // Every one of the 460 points is in exactly one section, and the sections come in the unit's
  // order.
  const char* sections[] = {"Indoor unit (", "Compressor system A (", "Outdoor unit 1 (",
                            "Pump cabinet 1 (", "Electricity meter (", "Unit parameters ("};
  size_t at = 0, total = 0;
  for (const char* s : sections) {
    const auto it = std::find_if(lines.begin() + static_cast<long>(at), lines.end(),
                                 [&](const std::string& l) { return l.rfind(s, 0) == 0; });
    ASSERT_NE(it, lines.end()) << s;
    at = static_cast<size_t>(it - lines.begin());
    total += std::stoul(it->substr(std::string(s).size()));
  }
  EXPECT_EQ(total, 58u + 186u + 216u);
  size_t point_rows = 0;
  for (size_t i = 3 + 2; i < lines.size(); ++i)
    if (lines[i].rfind("  ", 0) == 0) ++point_rows;
  EXPECT_EQ(point_rows, total);
}

TEST(TableView, RefusesWhatIsNotADocument) {
  for (const char* text : {"", "null", "[1,2]", "{\"a\":", "status -1"}) {
    SCOPED_TRACE(text);
    std::ostringstream out;
    std::string error;
    EXPECT_FALSE(console::print_table(text, out, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(out.str(), "");
  }
}

namespace {

// The value of the row labelled `label` after the heading that starts with `section`: a row is
// two spaces, the label, two spaces or more, the value.
std::string english_value(const std::vector<std::string>& lines, const std::string& section,
                          const std::string& label) {
  bool inside = false;
  for (const std::string& l : lines) {
    if (!l.empty() && l[0] != ' ') inside = l.rfind(section, 0) == 0;
    const size_t gap = l.find("  ", 2);
    if (inside && l.rfind("  ", 0) == 0 && gap != std::string::npos &&
        l.substr(2, gap - 2) == label)
      return l.substr(l.find_first_not_of(' ', gap));
  }
  return "";
}

}  // namespace

// The same document in English: labels, units and texts from the point tables, ASCII only, the
// same rows in the same places; a text the tables do not know is not shown in Chinese.
TEST(TableView, InEnglishEveryRowIsAsciiWithItsUnit) {
  std::string document = kDocument;
  // A status text of no code table, and the invalid value's text.
  document.insert(document.rfind('}'), R"(, "室内机状态告警指示灯": "奇怪", "开/关机": "无效值")");
  std::ostringstream zh, en;
  std::string error;
  ASSERT_TRUE(console::print_table(document, zh, error, console::Language::zh)) << error;
  ASSERT_TRUE(console::print_table(document, en, error, console::Language::en)) << error;
  for (const char c : en.str())
    ASSERT_LT(static_cast<unsigned char>(c), 0x80u) << en.str();
  const std::vector<std::string> zh_lines = lines_of(zh.str());
  const std::vector<std::string> lines = lines_of(en.str());
  ASSERT_EQ(lines.size(), zh_lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (zh_lines[i].rfind("  ", 0) != 0) {
      EXPECT_EQ(lines[i], zh_lines[i]);  // headings alike
    }
  }

  const struct {
    const char* section;
    const char* label;
    const char* value;
  } rows[] = {
      {"Active alarms", "Discharge high pressure", "Alarm"},
      {"Active alarms", "Refrigerant pump inlet pressure sensor fault", "Alarm"},
      {"Indoor unit", "Return air temperature, average", "23.1 degC"},
      {"Indoor unit", "Total power factor", "0.87"},
      {"Indoor unit", "Alarm indicator lamp", "?"},
      {"Electricity meter", "Unit energy, total", "1000 kWh"},
      {"Compressor system A", "High pressure switch", "Open"},
      {"Compressor system A", "Suction low pressure", "Normal"},
      {"Unit parameters", "Return air temperature set-point", "-"},
      {"Unit parameters", "Unit on/off", "invalid"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(english_value(lines, r.section, r.label), r.value);
  }
}

TEST(TableView, TheLocaleChoosesTheLanguage) {
  using console::Language;
  const struct {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    Language expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, Language::zh},
      {nullptr, nullptr, "", Language::zh},
      {nullptr, nullptr, "C", Language::zh},
      {nullptr, nullptr, "C.UTF-8", Language::zh},
      {nullptr, nullptr, "POSIX", Language::zh},
      {nullptr, nullptr, "zh_CN.UTF-8", Language::zh},
      {nullptr, nullptr, "en_US.UTF-8", Language::en},
      {nullptr, nullptr, "de_DE@euro", Language::en},
      {"", "", "fr_FR", Language::en},
      {"en_GB.UTF-8", nullptr, "zh_CN.UTF-8", Language::en},
      {"zh_TW.UTF-8", "en_US", "en_US", Language::zh},
      {nullptr, "zh_HK", "en_US", Language::zh},
      {"C", nullptr, "en_US", Language::zh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lc_all ? c.lc_all : "-") + " " +
                 (c.lc_messages ? c.lc_messages : "-") + " " + (c.lang ? c.lang : "-"));
    EXPECT_EQ(console::language_of_locale(c.lc_all, c.lc_messages, c.lang), c.expected);
  }
  EXPECT_EQ(console::table_language("en"), Language::en);
  EXPECT_EQ(console::table_language("zh"), Language::zh);
}
