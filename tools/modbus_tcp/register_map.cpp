/*
 * Lays the point catalog out into the four Modbus tables and serves that layout both for lookups
 * and as CSV text. An entry's address is the next free slot in its table, so the order of the add
 * calls and of the catalog decides the addresses: inserting a point moves the later ones of the
 * same table.
 */
#include "tools/modbus_tcp/register_map.h"

#include "signals/points.h"
#include "tools/site/signal_catalog.h"

namespace modbus_tcp {

const char* table_name(Table t) {
  switch (t) {
    case Table::coil: return "coil";
    case Table::discrete: return "discrete";
    case Table::holding: return "holding";
    case Table::input: return "input";
  }
  return "";
}

namespace {

// Three texts (codes 0, 1, 2) do not fit a bit.
bool three_valued(const site::SignalInfo& s) {
  const auto& table = signals::kCodeTables[static_cast<int>(signals::kStatusPoints[s.row].table)];
  return table.text[2] != nullptr;
}

// Counters and divisors below 1 go out unscaled; a divisor of 10 gives scale 10, so 23.4 is
// carried as 234.
int scale_of(const site::SignalInfo& s) { return s.counter || s.divisor < 1 ? 1 : s.divisor; }

RegisterMap build() {
  RegisterMap map;
  auto add = [&map](std::string point, Table table, int width, int scale, std::string unit,
                    Source source, int signal) {
    auto& slots = map.at[static_cast<int>(table)];
    Entry e{std::move(point), table, static_cast<int>(slots.size()), width, scale, std::move(unit),
            source, signal};
    // Runs before the entry is pushed, so entries.size() is the index it is about to get.
    // unit.data_age takes input 0 and 1, so the next input entry starts at 2.
    for (int i = 0; i < width; ++i) slots.push_back(static_cast<int>(map.entries.size()));
    map.entries.push_back(std::move(e));
  };
  add("unit.online", Table::discrete, 1, 1, "", Source::online, -1);
  add("unit.data_age", Table::input, 2, 1, "s", Source::data_age, -1);
  const auto& catalog = site::signal_catalog();
  for (size_t i = 0; i < catalog.size(); ++i) {
    const site::SignalInfo& s = catalog[i];
    const int index = static_cast<int>(i);
    switch (s.kind) {
      case site::SignalKind::status:
        if (three_valued(s)) add(s.id, Table::input, 2, 1, "", Source::status_code, index);
        else add(s.id, Table::discrete, 1, 1, "", Source::status_bit, index);
        break;
      case site::SignalKind::analogue:
        add(s.id, Table::input, 2, scale_of(s), s.unit, Source::analogue, index);
        break;
      case site::SignalKind::alarm:
        add(s.id, Table::discrete, 1, 1, "", Source::alarm, index);
        break;
    }
  }
  // What a building system may write, read back from the unit's own registers.
  const struct {
    const char* id;
    Table table;
    Source source;
  } writable[] = {{"unit.return_air_temp_setpoint", Table::holding, Source::temp_set_point},
                  {"unit.return_air_humidity_setpoint", Table::holding, Source::humidity_set_point},
                  {"unit.power_command", Table::coil, Source::power}};
  for (const auto& w : writable) {
    const int index = site::find_signal(w.id);
    const bool coil = w.table == Table::coil;
    // These land at holding 0 and 1 and coil 0. A negative index leaves the unit text empty rather
    // than reading outside the catalog.
    add(w.id, w.table, 1, coil ? 1 : 10, index >= 0 && !coil ? catalog[index].unit : "", w.source,
        index);
  }
  return map;
}

}  // namespace

const RegisterMap& register_map() {
  static const RegisterMap map = build();
  return map;
}

std::string map_csv() {
  // The first line after the header is "unit.online,discrete,0,1,", its unit empty. Fields are not
  // quoted, so a point id or unit must not contain a comma.
  std::string out = "point,table,address,scale,unit\n";
  for (const Entry& e : register_map().entries)
    out += e.point + "," + table_name(e.table) + "," + std::to_string(e.address) + "," +
           std::to_string(e.scale) + "," + e.unit + "\n";
  return out;
}

}  // namespace modbus_tcp
