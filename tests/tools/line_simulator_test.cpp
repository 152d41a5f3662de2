// Several simulated units on one pseudo-terminal, polled in process by the link as a master on
// an RS-485 line polls them: each unit answers only its own slave id, from its own image, with
// its own faults; a slave id nobody has stays silent.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/runtime/modbus_link.h"
#include "process.h"
#include "tools/simulator/line_simulator.h"

namespace {

SPModbus::Request read_registers(int address, int count) {
  SPModbus::Request r;
  r.function = SPModbus::Function::read_registers;
  r.address = address;
  r.count = count;
  return r;
}

SPModbus::Request write_register(int address, uint16_t value) {
  SPModbus::Request r;
  r.function = SPModbus::Function::write_register;
  r.address = address;
  r.count = 1;
  r.words[0] = value;
  return r;
}

struct Line {
  sim::LineSimulator units;
  std::unique_ptr<ModbusLink> link;
  uint8_t bits[2000] = {};
  uint16_t registers[128] = {};

  Line(const std::vector<sim::LineUnit>& list) {
    SerialSettings s;
    s.timeout_ms = 150;
    std::string error;
    if (!units.start(list, s, false, "", error)) throw std::runtime_error(error);
    s.device = units.path();
    link = std::make_unique<ModbusLink>(s);
    if (!link->open(error)) throw std::runtime_error(error);
  }
  // Register 3501 of `slave`, or -1 with the failure in `status`.
  int set_point(int slave, LinkStatus& status) {
    link->set_slave(slave);
    status = link->perform(read_registers(3501, 1), bits, registers).status;
    return status == LinkStatus::ok ? registers[0] : -1;
  }
};

}  // namespace

TEST(LineSimulator, EachUnitAnswersItsOwnSlaveIdFromItsOwnImage) {
  e2e::TempDir dir;
  sim::LineUnit a;
  a.slave_id = 1;
  a.sources.scenario_file = dir.write("a.json", R"({"registers": {"3501": 230}})");
  sim::LineUnit b;
  b.slave_id = 7;
  b.sources.scenario_file = dir.write("b.json", R"({"registers": {"3501": 255}})");
  Line line({a, b});

  LinkStatus status;
  EXPECT_EQ(line.set_point(1, status), 230);
  EXPECT_EQ(line.set_point(7, status), 255);
  EXPECT_EQ(line.set_point(1, status), 230);
  // Nobody has slave id 3: silence, as on a real line.
  EXPECT_EQ(line.set_point(3, status), -1);
  EXPECT_EQ(status, LinkStatus::timeout);
  EXPECT_EQ(line.set_point(7, status), 255);

  // A write reaches only the unit it is addressed to.
  line.link->set_slave(7);
  const LinkOutcome written = line.link->perform(write_register(3501, 241), line.bits,
                                                 line.registers);
  EXPECT_EQ(written.status, LinkStatus::ok);
  EXPECT_EQ(written.echo, 241);
  EXPECT_EQ(line.set_point(7, status), 241);
  EXPECT_EQ(line.set_point(1, status), 230);

  EXPECT_EQ(line.units.requests_served(1), 3);
  EXPECT_EQ(line.units.requests_served(7), 4);
  EXPECT_EQ(line.units.requests_served(3), 0);
}

TEST(LineSimulator, FaultsBelongToTheirUnit) {
  sim::LineUnit a;
  a.slave_id = 2;
  sim::LineUnit b;
  b.slave_id = 4;
  b.faults.kind = sim::Fault::exception;
  b.faults.at = {2};  // the second request unit 4 serves
  Line line({a, b});

  LinkStatus status;
  EXPECT_GE(line.set_point(4, status), 0);
  for (int i = 0; i < 2; ++i) {  // unit 2 has no fault of its own
    EXPECT_GE(line.set_point(2, status), 0);
    EXPECT_EQ(status, LinkStatus::ok);
  }
  EXPECT_EQ(line.set_point(4, status), -1);
  EXPECT_EQ(status, LinkStatus::exception);
  EXPECT_GE(line.set_point(4, status), 0);
}

TEST(LineSimulator, AnInvalidLineIsRefusedWithAReason) {
  sim::LineUnit a;
  a.slave_id = 5;
  sim::LineUnit bad_id;
  bad_id.slave_id = 248;
  sim::LineUnit missing_scenario;
  missing_scenario.slave_id = 6;
  missing_scenario.sources.scenario_file = "/nonexistent/scenario.json";
  const struct {
    std::vector<sim::LineUnit> units;
    const char* says;
  } cases[] = {
      {{}, "at least one unit"},
      {{a, a}, "slave id 5 is given to two units"},
      {{a, bad_id}, "slave id 248 is not valid"},
      {{a, missing_scenario}, "unit 6: scenario file /nonexistent/scenario.json cannot be read"},
  };
  for (const auto& c : cases) {
    sim::LineSimulator line;
    std::string error;
    EXPECT_FALSE(line.start(c.units, SerialSettings{}, false, "", error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}
