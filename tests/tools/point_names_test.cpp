// The points' ASCII ids, English labels and units, and the code tables' English texts, as the
// signal catalog gives them to the faces. The ids are what tools outside keep (scrape configs,
// dashboards, scripts): they are checked against a list kept in the repository, so that a change
// of any id shows up as a change of that list.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signals/record.h"
#include "signals/render.h"
#include "tests/support/temp_dir.h"
#include "tools/site/signal_catalog.h"

namespace {

bool printable_ascii(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// One "id<TAB>name" line per signal, in catalog order.
std::string id_list() {
  std::string list;
  for (const site::SignalInfo& s : site::signal_catalog())
    list += std::string(s.id) + "\t" + s.name + "\n";
  return list;
}

}  // namespace

// Every signal has an id of its section, unique in the unit, and an English label; analogue
// values name their unit in ASCII.
TEST(PointNames, EveryPointHasAUniqueAsciiIdAndAnEnglishLabel) {
  const auto& catalog = site::signal_catalog();
  ASSERT_EQ(catalog.size(), 460u);
  const std::set<std::string> units = {"",    "degC", "%RH", "%",   "h",  "s",     "kWh",
                                        "kW",  "W",    "V",   "A",   "Hz", "rpm",   "Pa",
                                        "bar", "K",    "g/kg", "m3/h", "steps"};
  std::set<std::string> ids;
  for (const site::SignalInfo& s : catalog) {
    SCOPED_TRACE(s.name);
    ASSERT_NE(s.id, nullptr);
    ASSERT_NE(s.label, nullptr);
    ASSERT_NE(s.unit, nullptr);
    const std::string id = s.id;
    EXPECT_TRUE(ids.insert(id).second) << "repeated id " << id;
    // section.name: lower-case letters, digits and underscores on both sides of one dot.
    const std::string section = site::section_id(s.section);
    EXPECT_EQ(id.rfind(section + ".", 0), 0u) << id;
    EXPECT_GT(id.size(), section.size() + 1) << id;
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", section.size() + 1),
              std::string::npos)
        << id;
    EXPECT_TRUE(printable_ascii(s.label)) << s.label;
    EXPECT_EQ(units.count(s.unit), 1u) << s.unit;
    if (s.kind != site::SignalKind::analogue) {
      EXPECT_STREQ(s.unit, "");
    }
    // Looked up by id as well as by name.
    EXPECT_EQ(site::find_signal(id), site::find_signal(s.name));
    EXPECT_GE(site::find_signal(id), 0);
  }
  EXPECT_EQ(ids.size(), catalog.size());

  // The key that names two points: two ids, each found by its own.
  const int top = site::find_signal("压机系统A状态预留");
  const int inner = site::find_signal("压机系统A状态/压机系统A状态预留");
  ASSERT_GE(top, 0);
  ASSERT_GE(inner, 0);
  EXPECT_STRNE(catalog[top].id, catalog[inner].id);
  EXPECT_EQ(site::find_signal(catalog[inner].id), inner);

  // A few points as an operator reads them.
  const struct {
    const char* name;
    const char* id;
    const char* unit;
  } known[] = {
      {"室内机状态回风平均温度", "indoor.return_air_temp_avg", "degC"},
      {"室内机状态回风平均湿度", "indoor.return_air_humidity_avg", "%RH"},
      {"电量信息整机总用电量", "meter.energy_total", "kWh"},
      {"压机系统A状态压缩机运行频率", "compressor.compressor_frequency", "Hz"},
      {"室内机状态开/关状态", "indoor.power_state", ""},
      {"泵柜1系统A状态氟泵进口压力传感器故障", "pump.inlet_pressure_sensor_fault", ""},
  };
  for (const auto& k : known) {
    SCOPED_TRACE(k.name);
    const int i = site::find_signal(k.name);
    ASSERT_GE(i, 0);
    EXPECT_STREQ(catalog[i].id, k.id);
    EXPECT_STREQ(catalog[i].unit, k.unit);
  }
}

// The ids are stable: the catalog gives exactly the list kept in tests/data. When a change of an
// id is meant, the list the build gives is written to the test's own folder in the build tree
// (never the working folder) to be copied over it.
TEST(PointNames, IdsAreTheListKeptInTheRepository) {
  const std::string kept = test_support::read_file(VELMORA_POINT_IDS);
  const std::string built = id_list();
  if (kept != built) {
    const std::string written = std::string(VELMORA_TEST_OUTPUT_DIR) + "/point_ids.built.txt";
    std::ofstream(written, std::ios::binary) << built;
    // The first line that differs, to say which id moved.
    std::istringstream a(kept), b(built);
    std::string la, lb;
    int line = 1;
    for (;; ++line) {
      const bool more_kept = static_cast<bool>(std::getline(a, la));
      const bool more_built = static_cast<bool>(std::getline(b, lb));
      if (!more_kept) la = "(end)";
      if (!more_built) lb = "(end)";
      if (!more_kept || !more_built || la != lb) break;
    }
    ADD_FAILURE() << "the ids differ from " << VELMORA_POINT_IDS << " at line " << line
                  << ": kept '" << la << "', built '" << lb
                  << "'; the built list is " << written;
  }
}

// Each text a status point can show has an English text; an alarm's two texts too.
TEST(PointNames, EveryStatusTextHasAnEnglishText) {
  const auto& catalog = site::signal_catalog();
  int status_points = 0;
  for (const site::SignalInfo& s : catalog) {
    SCOPED_TRACE(s.name);
    if (s.kind == site::SignalKind::status) {
      ++status_points;
      const signals::CodeTexts& table =
          signals::kCodeTables[static_cast<int>(signals::kStatusPoints[s.row].table)];
      for (int v = 0; v < 3; ++v) {
        if (table.text[v] == nullptr) continue;
        const char* english = site::english_text(s, table.text[v]);
        ASSERT_NE(english, nullptr) << table.text[v];
        EXPECT_TRUE(printable_ascii(english)) << english;
        EXPECT_STREQ(english, table.english[v]);
      }
      EXPECT_STREQ(site::english_text(s, signals::kInvalidText), "invalid");
      EXPECT_EQ(site::english_text(s, "告警"), nullptr);
    } else if (s.kind == site::SignalKind::alarm) {
      EXPECT_STREQ(site::english_text(s, signals::kAlarmText), "Alarm");
      EXPECT_STREQ(site::english_text(s, signals::kNormalText), "Normal");
    } else {
      EXPECT_EQ(site::english_text(s, "正常"), nullptr);
    }
  }
  EXPECT_EQ(status_points, 58);

  // Texts that differ in Chinese stay apart in English within a table.
  for (const signals::CodeTexts& t : signals::kCodeTables)
    for (int a = 0; a < 3; ++a)
      for (int b = a + 1; b < 3; ++b)
        if (t.english[a] != nullptr && t.english[b] != nullptr) {
          EXPECT_STRNE(t.english[a], t.english[b]) << t.text[a] << " / " << t.text[b];
        }
}

// A status value read from a record, in English: the value picks the text, out of range is
// invalid.
TEST(PointNames, AStatusValueInEnglishFromARecord) {
  const auto& catalog = site::signal_catalog();
  const int breaker = site::find_signal("indoor.supply_a_breaker");  // register 7070, 0..2
  const int power = site::find_signal("室内机状态开/关状态");         // bit 7001
  ASSERT_GE(breaker, 0);
  ASSERT_GE(power, 0);
  const signals::Source& word = signals::kStatusPoints[catalog[breaker].row].source;
  const signals::Source& bit = signals::kStatusPoints[catalog[power].row].source;
  const struct {
    uint8_t high, low;
    uint8_t bit;
    const char* breaker;
    const char* power;
  } cases[] = {
      {0, 0, 0, "Open", "Off"},
      {0, 1, 1, "Closed", "On"},
      {0, 2, 0, "Tripped", "Off"},
      {0, 3, 2, "invalid", "invalid"},
      {1, 1, 0, "invalid", "Off"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> record(velmora::kRecordSize, 0);
    record[word.offset] = c.low;  // the record keeps words low byte first
    record[word.offset + 1] = c.high;
    record[bit.offset] = c.bit;
    SCOPED_TRACE(std::to_string(velmora::word_at(record.data(), word.offset)));
    EXPECT_STREQ(site::english_status_text(catalog[breaker], record.data()), c.breaker);
    EXPECT_STREQ(site::english_status_text(catalog[power], record.data()), c.power);
  }
}
