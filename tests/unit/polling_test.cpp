/*
 * Runs the device's polling cycle against an in-memory unit and compares the record byte by byte
 * with what the unit held. RefreshStatus issues the first request; each reply then goes to
 * process_payload, which stores one block, advances poll_state_ and issues the next request, until
 * the thirteenth reply completes the cycle. The helpers give the unit seeded data, work out the
 * bytes a block should have and cut the same block from the record. Further tests cover a cycle
 * broken by an error and replies that arrive in a state with no handling.
 */
#include <string>

#include "fixture.h"

namespace {

// Fills the unit's image so that every block reads differently from the others.
void fill_unit(ScriptedLink& unit, int seed) {
  for (const velmora::Block& b : velmora::kBlocks)
    for (int i = 0; i < b.count; ++i) {
      const int a = b.first_address + i;
      // With seed 5, bit 7003 is set because 7008 divides by 3, while 7001 and 7002 stay clear.
      // Another seed shifts this pattern and changes the registers, so old and new data can be
      // told apart.
      if (b.kind == velmora::BlockKind::bits)
        unit.bits[a] = static_cast<uint8_t>((a + seed) % 3 == 0);
      else
        unit.registers[a] = static_cast<uint16_t>(a * 31 + seed);
    }
}

// What the record must hold for block `b` after reading the unit.
std::vector<uint8_t> expected_block(const ScriptedLink& unit, const velmora::Block& b) {
  // A bit takes one byte in the record and a register two, low byte first. Register 7001 with seed
  // 5 holds 217036 cut to 16 bits, 20428 or 0x4FCC, and so appears as CC 4F.
  std::vector<uint8_t> out;
  for (int i = 0; i < b.count; ++i) {
    const int a = b.first_address + i;
    if (b.kind == velmora::BlockKind::bits) {
      out.push_back(unit.bits.at(a));
    } else {
      const uint16_t w = unit.registers.at(a);
      out.push_back(static_cast<uint8_t>(w & 0xFF));
      out.push_back(static_cast<uint8_t>(w >> 8));
    }
  }
  return out;
}

std::vector<uint8_t> record_block(const DeviceFixture& f, const velmora::Block& b) {
  return {f.record() + b.offset, f.record() + b.offset + b.size()};
}

}  // namespace

TEST(PollingCycle, ThirteenRepliesFillTheRecordAndCompleteOnce) {
  DeviceFixture f;
  fill_unit(f.unit, 5);
  f.device.RefreshStatus();
  EXPECT_EQ(f.device.poll_state_, 11);

  std::vector<int> results;
  DriveResult dr;
  int r = 0;
  while (f.driver.step(dr, r)) results.push_back(r);

  // A result of 1 means another request was issued; the 0 of the thirteenth reply ends the cycle.
  EXPECT_EQ(results, std::vector<int>({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}));
  // Requests follow the order of the blocks in the record, not of the addresses, so 3501 comes
  // last.
  const char* const requests[] = {
      "modbus_read_bits 7001 64",      "modbus_read_bits 7065 32",
      "modbus_read_bits 8101 100",     "modbus_read_registers 7001 63",
      "modbus_read_registers 7064 33", "modbus_read_registers 7097 24",
      "modbus_read_registers 8101 38", "modbus_read_bits 8501 32",
      "modbus_read_registers 8501 12", "modbus_read_bits 8601 32",
      "modbus_read_registers 8601 32", "modbus_read_registers 8801 64",
      "modbus_read_registers 3501 18",
  };
  ASSERT_EQ(f.sink.requests.size(), 13u);
  for (size_t i = 0; i < 13; ++i) EXPECT_EQ(describe(f.sink.requests[i]), requests[i]);
  for (const velmora::Block& b : velmora::kBlocks)
    EXPECT_EQ(record_block(f, b), expected_block(f.unit, b)) << b.name;
  EXPECT_EQ(f.sink.count("SendSP"), 1u);
  // Twelve advances from 11 give 23, and the last reply leaves the state there.
  EXPECT_EQ(f.device.poll_state_, 23);
  EXPECT_TRUE(f.device.data_valid_);
}

TEST(PollingCycle, AnErrorStopsTheCycleKeepingWhatArrived) {
  DeviceFixture f;
  fill_unit(f.unit, 1);
  f.cycle();
  // Taken after a full cycle with seed 1, so any block not refreshed by the second cycle can be
  // recognised.
  const auto before = f.record_bytes();
  f.sink.clear();

  fill_unit(f.unit, 2);
  // The index counts from zero over all requests the unit has seen: 13 from the first cycle and 7
  // good ones from the second come before it.
  f.unit.fail_at(13 + 7, LinkStatus::timeout);  // the eighth request of the second cycle
  std::string out = DeviceFixture::stdout_of([&] {
    const DriveResult r = f.cycle();
    EXPECT_EQ(r.requests, 8);
    EXPECT_EQ(r.errors, 1);
  });
  EXPECT_EQ(out, "SPModbus get error\n");
  // The state stays at that of the failed request: 11 plus the seven replies that arrived.
  EXPECT_EQ(f.device.poll_state_, 18);
  for (int i = 0; i < velmora::kBlockCount; ++i) {
    const velmora::Block& b = velmora::kBlocks[i];
    if (i < 7)
      EXPECT_EQ(record_block(f, b), expected_block(f.unit, b)) << b.name;
    else
      EXPECT_EQ(record_block(f, b),
                std::vector<uint8_t>(before.begin() + b.offset, before.begin() + b.offset + b.size()))
          << b.name;
  }
  // These seven bytes lie behind the last block and start with the time stamp. They change with a
  // completed cycle, so here they must still be those of the first.
  EXPECT_EQ(std::vector<uint8_t>(f.record() + 832, f.record() + 839),
            std::vector<uint8_t>(before.begin() + 832, before.end()));
  EXPECT_EQ(f.sink.count("SendSP"), 0u);
  EXPECT_EQ(f.sink.count("SaveDeviceHistory"), 0u);

  // The next cycle starts afresh at the first request.
  f.sink.clear();
  f.device.RefreshStatus();
  EXPECT_EQ(f.device.poll_state_, 11);
  ASSERT_EQ(f.sink.requests.size(), 1u);
  EXPECT_EQ(describe(f.sink.requests[0]), "modbus_read_bits 7001 64");
  f.driver.run();
  EXPECT_EQ(f.sink.count("SendSP"), 1u);
}

TEST(PollingCycle, ReplyInAStateWithoutHandlingIsIgnored) {
  // 10 and 24 are the nearest neighbours of the handled range 11 to 23. The return value is still
  // 1, so it alone does not show that a reply was stored.
  for (int state : {0, 10, 24, 99, 310, 320, -5}) {
    DeviceFixture f;
    f.device.poll_state_ = state;
    for (auto& w : f.device.tab_rp_registers_) w = 0xABCD;
    for (auto& b : f.device.tab_rp_bits_) b = 1;
    const auto before = f.record_bytes();
    EXPECT_EQ(f.device.process_payload(SPModbus::TAB_REGISTERS, 64), 1) << state;
    EXPECT_EQ(f.device.poll_state_, state);
    EXPECT_EQ(f.record_bytes(), before) << state;
    EXPECT_TRUE(f.sink.calls.empty()) << state;
  }
}

TEST(PollingCycle, TableKindAndLengthOfAReplyMakeNoDifference) {
  const SPModbus::tab_type kinds[] = {SPModbus::TAB_BITS, SPModbus::TAB_REGISTERS,
                                      SPModbus::TAB_INPUT_REGISTERS};
  std::vector<uint8_t> first;
  for (SPModbus::tab_type kind : kinds) {
    DeviceFixture f;
    f.device.RefreshStatus();
    for (int i = 0; i < 64; ++i) f.device.tab_rp_bits_[i] = static_cast<uint8_t>(i % 2);
    // The length is a multiple of 7 and so can't be the 64 that was requested, yet the block is
    // stored and the state moves on.
    EXPECT_EQ(f.device.process_payload(kind, 7u * kind), 1);
    EXPECT_EQ(f.device.poll_state_, 12);
    if (first.empty())
      first = f.record_bytes();
    else
      EXPECT_EQ(f.record_bytes(), first);
  }
}
