// The published register map: the checked-in file is what the generator prints, and the map
// holds every point of the catalog once, with no two entries on one address.
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tools/modbus_tcp/register_map.h"
#include "tools/site/signal_catalog.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tool_output() {
  std::string out;
  FILE* p = popen(VELMORA_MAP_TOOL, "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  EXPECT_EQ(pclose(p), 0);
  return out;
}

}  // namespace

TEST(ModbusMap, CheckedInFileIsTheGeneratorsOutput) {
  const std::string printed = tool_output();
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed, modbus_tcp::map_csv());
  // When this fails: velmora-modbus-map > docs/modbus-tcp-map.csv
  EXPECT_EQ(slurp(VELMORA_MAP_CSV), printed);
}

TEST(ModbusMap, EveryPointOnceAndNoAddressTwice) {
  const auto& map = modbus_tcp::register_map();
  std::set<std::string> points;
  std::map<std::string, std::set<int>> taken;  // by table: every register or bit an entry uses
  for (const auto& e : map.entries) {
    EXPECT_TRUE(points.insert(std::string(modbus_tcp::table_name(e.table)) + " " + e.point).second)
        << e.point;
    for (int i = 0; i < e.width; ++i)
      EXPECT_TRUE(taken[modbus_tcp::table_name(e.table)].insert(e.address + i).second)
          << e.point << " at " << e.address + i;
  }
  // Addresses run from 0 with no gaps, so one block read covers a table.
  for (const auto& [table, used] : taken) {
    EXPECT_EQ(*used.begin(), 0) << table;
    EXPECT_EQ(*used.rbegin(), static_cast<int>(used.size()) - 1) << table;
  }
  for (const auto& s : site::signal_catalog()) {
    const char* table = s.kind == site::SignalKind::alarm ? "discrete"
                        : s.kind == site::SignalKind::analogue ? "input" : nullptr;
    if (table != nullptr) EXPECT_EQ(points.count(std::string(table) + " " + s.id), 1u) << s.id;
    else
      EXPECT_EQ(points.count(std::string("input ") + s.id) + points.count(std::string("discrete ") + s.id), 1u) << s.id;
  }
  for (const char* own : {"discrete unit.online", "input unit.data_age",
                          "holding unit.return_air_temp_setpoint",
                          "holding unit.return_air_humidity_setpoint", "coil unit.power_command"})
    EXPECT_EQ(points.count(own), 1u) << own;
}
