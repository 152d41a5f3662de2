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
