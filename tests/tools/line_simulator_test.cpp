// Several simulated units on one pseudo-terminal, polled in process by the link as a master on
// an RS-485 line polls them: each unit answers only its own slave id, from its own image, with
// its own faults; a slave id nobody has stays silent.
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/runtime/modbus_link.h"
#include "process.h"
#include "signals/record.h"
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

SPModbus::Request read_bits(int address, int count) {
  SPModbus::Request r;
  r.function = SPModbus::Function::read_bits;
  r.address = address;
  r.count = count;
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

// A record keeps each bit as a byte, and any non-zero byte is on. Served so, every bit reads back
// as its own byte says, never spilling into its neighbours: bit for bit through the link, and
// through an independent master (Debian's mbpoll) on the pseudo-terminal.
TEST(LineSimulator, RecordBitsOfAnyNonZeroByteReadBackBitForBit) {
  e2e::TempDir dir;
  std::vector<uint8_t> record(velmora::kRecordSize, 0);
  constexpr uint8_t kBytes[] = {0, 1, 204, 0, 255, 2, 0, 128, 0, 0, 3, 64, 1, 0, 0};
  size_t next = 0;
  for (const velmora::Block& b : velmora::kBlocks)
    if (b.kind == velmora::BlockKind::bits)
      for (int i = 0; i < b.count; ++i) record[b.offset + i] = kBytes[next++ % sizeof kBytes];
  // The case as it was met: 204 at 7027 with its neighbours off came back as 7027 off and
  // 7029..7030 on.
  for (int address = 7025; address <= 7032; ++address) record[4 + address - 7001] = 0;
  record[4 + 7027 - 7001] = 204;
  const std::string file = dir.file("unit.rec");
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));

  sim::LineUnit unit;
  unit.slave_id = 1;
  unit.sources.record_file = file;
  Line line({unit});
  line.link->set_slave(1);
  for (const velmora::Block& b : velmora::kBlocks) {
    if (b.kind != velmora::BlockKind::bits) continue;
    SCOPED_TRACE(b.name);
    ASSERT_EQ(line.link->perform(read_bits(b.first_address, b.count), line.bits, line.registers)
                  .status,
              LinkStatus::ok);
    for (int i = 0; i < b.count; ++i)
      EXPECT_EQ(line.bits[i], record[b.offset + i] != 0 ? 1 : 0) << "bit " << b.first_address + i;
  }

  if (access("/usr/bin/mbpoll", X_OK) != 0)
    GTEST_SKIP() << "mbpoll is not installed (bash scripts/install-deps)";
  line.link.reset();  // the line is mbpoll's now
  const auto r = e2e::run({"mbpoll", "-m", "rtu", "-a", "1", "-b", "9600", "-P", "none", "-0",
                           "-1", "-o", "1", "-t", "0", "-r", "7001", "-c", "64",
                           line.units.path()});
  std::string expected;
  for (int i = 0; i < 64; ++i)
    expected += "[" + std::to_string(7001 + i) + "]: \t" + (record[4 + i] != 0 ? "1" : "0") + "\n";
  std::string got;
  for (const std::string& text : e2e::lines(r.out))
    if (!text.empty() && text[0] == '[') got += text + "\n";
  EXPECT_EQ(got, expected) << r.err;
  EXPECT_NE(got.find("[7027]: \t1\n[7028]: \t0\n[7029]: \t0\n[7030]: \t0\n"), std::string::npos);
}
