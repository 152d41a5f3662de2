// The face's answers worked out from a unit's picture: values as the map says, the exceptions,
// and writes turned into the command vocabulary's requests; and the unit ids of a site.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signals/points.h"
#include "tools/modbus_tcp/answer.h"
#include "tools/modbus_tcp/register_map.h"
#include "tools/site/signal_catalog.h"

namespace {

using modbus_tcp::Table;
using Bytes = std::vector<uint8_t>;

// Takes both point and table because a point can stand in two tables: a set-point is listed among
// the holding registers as well as among the read-only values. A point the map lacks fails the
// test and yields address 0, so the lines after it still run.
int address_of(const char* point, Table table) {
  for (const auto& e : modbus_tcp::register_map().entries)
    if (e.point == point && e.table == table) return e.address;
  ADD_FAILURE() << point;
  return 0;
}

// Builds the five-byte body shared by the reads (0x01 to 0x04) and the single writes (0x05, 0x06),
// each number high byte first: a value of 255 becomes 0x00, 0xFF. The unit id is not part of it,
// since the unit is handed to ask() separately.
Bytes request(uint8_t function, int address, int count_or_value) {
  return {function, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address & 0xFF),
          static_cast<uint8_t>(count_or_value >> 8), static_cast<uint8_t>(count_or_value & 0xFF)};
}

// The assertion keeps an unknown id from indexing the vector at -1. It leaves only this helper, so
// the calling test goes on, already marked as failed.
void set(std::vector<site::SignalValue>& v, const char* id, double number) {
  const int i = site::find_signal(id);
  ASSERT_GE(i, 0) << id;
  v[i].number = number;
}

// A unit that answers: return air 23.7, the outdoor air -5.5, a reading that is no number, the
// smoke alarm standing, switched on, its set-point 24.5.
modbus_tcp::UnitState unit_on_line() {
  modbus_tcp::UnitState u;
  u.name = "crac-2";
  u.online = true;
  u.have_good = true;
  // Three seconds back, which the data age read below relies on.
  u.last_good = site::WallClock::now() - std::chrono::seconds(3);
  // One slot per catalog signal, at the index find_signal() gives. Slots left unset count too: the
  // water leak alarm is expected to read 0 without being set here.
  std::vector<site::SignalValue> v(site::signal_catalog().size());
  set(v, "indoor.return_air_temp_avg", 23.7f);  // the float the record holds
  set(v, "outdoor.ambient_temp", -5.5f);
  set(v, "indoor.supply_air_temp_avg", std::numeric_limits<double>::quiet_NaN());
  set(v, "indoor.smoke", 1);
  set(v, "unit.return_air_temp_setpoint", 24.5f);
  // The power state is held as text, not as a number. The text comes from the signal's own code
  // table, entry 1, so the test does not repeat the wording; the coil is then expected to read 1.
  const int power = site::find_signal("unit.power_command");
  const auto& table =
      signals::kCodeTables[static_cast<int>(signals::kStatusPoints[site::signal_catalog()[power].row].table)];
  v[power].text = table.text[1];
  // The values are shared and constant, so a copied unit can change its own flags while still
  // pointing at the same readings.
  u.values = std::make_shared<const std::vector<site::SignalValue>>(std::move(v));
  return u;
}

// Control is off unless a test passes true, so the plain reads also run as on a read-only face.
modbus_tcp::Answer ask(const modbus_tcp::UnitState& u, const Bytes& pdu, bool allow = false) {
  return modbus_tcp::answer(u, pdu, allow, site::WallClock::now());
}

}  // namespace

TEST(ModbusAnswer, ReadsShowTheValuesAsTheMapSays) {
  const auto u = unit_on_line();
  struct Case {
    const char* point;
    Table table;
    Bytes data;  // the reply after the function code
  };
  // The first data byte is the byte count. 23.7 times ten is 237; -5.5 gives -55, whose low byte
  // is 256 - 55 = 201, or 0xC9. A reading that is not a number becomes the lowest 32-bit integer,
  // 0x80000000. A set-point fills a single register: 24.5 gives 245.
  const Case cases[] = {
      // Scaled by ten, a 32-bit signed integer, high word first.
      {"indoor.return_air_temp_avg", Table::input, {4, 0x00, 0x00, 0x00, 237}},
      {"outdoor.ambient_temp", Table::input, {4, 0xFF, 0xFF, 0xFF, 0xC9}},  // -55
      {"indoor.supply_air_temp_avg", Table::input, {4, 0x80, 0x00, 0x00, 0x00}},  // no reading
      {"indoor.smoke", Table::discrete, {1, 1}},
      {"indoor.water_leak", Table::discrete, {1, 0}},
      {"unit.online", Table::discrete, {1, 1}},
      {"unit.return_air_temp_setpoint", Table::holding, {2, 0, 245}},
      {"unit.power_command", Table::coil, {1, 1}},
  };
  // Indexed by the enumerator's value, so this order must follow Table: coil, discrete, holding,
  // input.
  const uint8_t function[] = {0x01, 0x02, 0x03, 0x04};  // by Table
  for (const Case& c : cases) {
    const bool input = c.table == Table::input;
    const uint8_t fc = function[static_cast<int>(c.table)];
    // An input value spans two registers, so both are asked for; the other tables need one
    // register or bit.
    const auto a = ask(u, request(fc, address_of(c.point, c.table), input ? 2 : 1));
    Bytes expected{fc};
    expected.insert(expected.end(), c.data.begin(), c.data.end());
    EXPECT_EQ(a.pdu, expected) << c.point;
    EXPECT_TRUE(a.writes.empty());
  }
  // The data age: seconds since the last completed cycle.
  const auto age = ask(u, request(0x04, address_of("unit.data_age", Table::input), 2));
  // Function, byte count and four data bytes. The check must stop the test before the last byte is
  // indexed; the tolerance of 1 covers the time between building the unit and asking.
  ASSERT_EQ(age.pdu.size(), 6u);
  EXPECT_NEAR(age.pdu[5], 3, 1);
}

TEST(ModbusAnswer, Exceptions) {
  const auto on = unit_on_line();
  // Only the flag differs: the offline unit still holds good values, so a refusal comes from its
  // state and not from missing data.
  auto offline = on;
  offline.online = false;
  const auto& map = modbus_tcp::register_map();
  const int inputs = static_cast<int>(map.size(Table::input));
  const int temp = address_of("indoor.return_air_temp_avg", Table::input);
  const int set_point = address_of("unit.return_air_temp_setpoint", Table::holding);
  struct Case {
    const char* what;
    Bytes pdu;
    bool allow;
    const modbus_tcp::UnitState* unit;
    uint8_t code;  // 0: answered
  };
  // The limits are tried from both sides where it matters: the last register is answered, a read
  // running one past it is not, and 126 is one above the 125 registers a read may ask for. The two
  // offline reads that succeed use literal addresses, so they need unit.online at discrete 0 and
  // the data age at input 0.
  const Case cases[] = {
      {"last input register", request(0x04, inputs - 1, 1), false, &on, 0},
      {"one past the inputs", request(0x04, inputs - 1, 2), false, &on, 0x02},
      {"no holding register there", request(0x03, 40, 1), false, &on, 0x02},
      {"126 registers", request(0x04, 0, 126), false, &on, 0x03},
      {"no registers", request(0x04, 0, 0), false, &on, 0x03},
      {"short request", Bytes{0x04, 0x00}, false, &on, 0x03},
      {"unknown function", Bytes{0x2B, 0x0E, 0x01, 0x00}, false, &on, 0x01},
      {"write without control", request(0x06, set_point, 255), false, &on, 0x01},
      {"coil without control", request(0x05, 0, 0xFF00), false, &on, 0x01},
      {"coil neither on nor off", request(0x05, 0, 0x1234), true, &on, 0x03},
      {"write outside the writable", request(0x06, 7, 1), true, &on, 0x02},
      {"write to an offline unit", request(0x06, set_point, 255), true, &offline, 0x04},
      {"value of an offline unit", request(0x04, temp, 2), false, &offline, 0x04},
      {"offline unit's own state", request(0x02, 0, 1), false, &offline, 0},
      {"offline unit's data age", request(0x04, 0, 2), false, &offline, 0},
  };
  for (const Case& c : cases) {
    const auto a = ask(*c.unit, c.pdu, c.allow);
    if (c.code == 0) {
      ASSERT_FALSE(a.pdu.empty()) << c.what;
      EXPECT_EQ(a.pdu[0], c.pdu[0]) << c.what;
    } else {
      // An exception is the function with its top bit set, then the code: a refused 0x06 comes
      // back as 0x86.
      EXPECT_EQ(a.pdu, (Bytes{static_cast<uint8_t>(c.pdu[0] | 0x80), c.code})) << c.what;
    }
    // Holds for refused writes as well: a request answered with an exception must not leave a
    // command behind.
    EXPECT_TRUE(a.writes.empty()) << c.what;
  }
  // An offline unit says so in its own bit.
  EXPECT_EQ(ask(offline, request(0x02, 0, 1)).pdu, (Bytes{0x02, 1, 0}));
}

TEST(ModbusAnswer, WritesBecomeTheVocabularysRequests) {
  const auto u = unit_on_line();
  const int temp = address_of("unit.return_air_temp_setpoint", Table::holding);
  const int humidity = address_of("unit.return_air_humidity_setpoint", Table::holding);
  const auto one = ask(u, request(0x06, temp, 255), true);
  EXPECT_EQ(one.pdu, request(0x06, temp, 255));  // the echo, once confirmed
  ASSERT_EQ(one.writes.size(), 1u);
  // The vocabulary takes tenths, as the register does: 255 stands for 25.5. Comparing with its own
  // request keeps the unit's command codes out of this test.
  const auto expected = site::set_point_request(site::SetPoint::return_temp, 255);
  EXPECT_EQ(one.writes[0].label, "return-temp 25.5");
  EXPECT_EQ(one.writes[0].code, expected.code);
  EXPECT_EQ(one.writes[0].input, expected.input);

  // A coil write carries 0x0000 for off and 0xFF00 for on.
  const auto coil = ask(u, request(0x05, address_of("unit.power_command", Table::coil), 0x0000), true);
  ASSERT_EQ(coil.writes.size(), 1u);
  EXPECT_EQ(coil.writes[0].code, site::switch_request(false).code);

  // Function 0x10 writes one unbroken run of registers, so the request below only works while the
  // two set-points are neighbours.
  ASSERT_EQ(humidity, temp + 1);
  // Start address, two registers, four bytes, then 0x00F0 = 240 (24.0) and 0x01F4 = 500 (50.0).
  // The high address byte is fixed at 0, so the set-point must lie below address 256.
  Bytes both = {0x10, 0, static_cast<uint8_t>(temp), 0, 2, 4, 0x00, 0xF0, 0x01, 0xF4};
  const auto two = ask(u, both, true);
  EXPECT_EQ(two.pdu, (Bytes{0x10, 0, static_cast<uint8_t>(temp), 0, 2}));
  ASSERT_EQ(two.writes.size(), 2u);
  EXPECT_EQ(two.writes[0].label, "return-temp 24");
  EXPECT_EQ(two.writes[1].label, "return-humidity 50");
  both[5] = 3;  // a byte count that does not match
  EXPECT_EQ(ask(u, both, true).pdu, (Bytes{0x90, 0x03}));
}

// Ids count from 1 in site order, and a chosen id replaces only that unit's own: with b at 20, c
// stays at 3 and id 2 is unused. A chosen id also collides with one given by position, as c at 1
// does with a.
TEST(ModbusUnitIds, PositionUnlessChosen) {
  site::SiteInfo info;
  for (const char* name : {"a", "b", "c"}) info.units.push_back({name, "line", 1, 1, ""});
  struct Case {
    std::map<std::string, int> chosen;
    std::map<int, std::string> ids;  // empty: refused
    const char* reason;
  };
  const Case cases[] = {
      {{}, {{1, "a"}, {2, "b"}, {3, "c"}}, ""},
      {{{"b", 20}}, {{1, "a"}, {20, "b"}, {3, "c"}}, ""},
      {{{"c", 1}}, {}, "share unit id 1"},
      {{{"a", 0}}, {}, "not 1..247"},
      {{{"z", 5}}, {}, "not a unit of the site"},
  };
  for (const Case& c : cases) {
    std::map<int, std::string> ids;
    std::string error;
    EXPECT_EQ(modbus_tcp::assign_unit_ids(info, c.chosen, ids, error), !c.ids.empty()) << error;
    if (!c.ids.empty()) EXPECT_EQ(ids, c.ids);
    else EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}
