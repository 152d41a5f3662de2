#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The register map every unit answers under its own unit id: the same addresses for every unit,
// worked out from the point catalog, so a building system is configured once per site. Published
// as docs/modbus-tcp-map.csv (point,table,address,scale,unit).
namespace modbus_tcp {

enum class Table : uint8_t { coil, discrete, holding, input };
const char* table_name(Table t);  // "coil", "discrete", "holding", "input"

// What a map entry shows.
enum class Source : uint8_t {
  online,          // discrete: 1 while the unit answers
  data_age,        // input: seconds since the unit's last completed cycle, -1 before the first
  analogue,        // input: the value times `scale`, a whole number
  status_code,     // input: a status point with three texts: its code 0, 1 or 2; -1 invalid
  status_bit,      // discrete: a status point with two texts: 1 for its second (On, Open...)
  alarm,           // discrete: 1 while the alarm stands
  temp_set_point,  // holding: the return air temperature set-point in tenths
  humidity_set_point,  // holding: the return air humidity set-point in tenths
  power,           // coil: the unit's on/off command
};

struct Entry {
  std::string point;  // the point's stable id, or the unit's own ("unit.online", ...)
  Table table;
  int address;        // 0-based protocol address
  int width;          // registers (input values: 2, a 32-bit signed integer, high word first)
  int scale;          // the register holds the value times this
  std::string unit;   // of measure, "" where there is none
  Source source;
  int signal = -1;    // index in site::signal_catalog(), -1 for the unit's own entries
};

struct RegisterMap {
  std::vector<Entry> entries;
  // Per table: the entry at each address (an input value's two registers both point at it),
  // -1 where the map has none.
  std::vector<int> at[4];
  int find(Table t, int address) const {
    const auto& v = at[static_cast<int>(t)];
    return address >= 0 && static_cast<size_t>(address) < v.size() ? v[address] : -1;
  }
  size_t size(Table t) const { return at[static_cast<int>(t)].size(); }
};

const RegisterMap& register_map();

// The published map: a header line "point,table,address,scale,unit" and one line per entry.
std::string map_csv();

}  // namespace modbus_tcp
