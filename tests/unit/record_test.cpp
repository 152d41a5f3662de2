/*
 * Pins the byte layout of the record from two sides: the rule that turns a bit or register address
 * into an offset, and the compiled structure itself. Both must agree with the block table, since
 * replies are stored by block offset and cached images are loaded as raw bytes.
 */
#include <cstddef>

#include <gtest/gtest.h>

#include "device/velmora_data.h"

using velmora::BlockKind;

TEST(Record, LocatingRuleFindsTheBlockOfAnAddress) {
  struct Case {
    BlockKind kind;
    int address;
    int offset;
  };
  // Bits advance one byte per address and registers two. Register 7120 is the 24th of the block
  // that starts with 7097 at 392, so it sits at 392 + 23 * 2 = 438. The kind matters too: 8101 is
  // at 100 as a bit and at 440 as a register.
  const Case cases[] = {
      {BlockKind::bits, 7001, 4},        {BlockKind::bits, 7003, 6},
      {BlockKind::bits, 7064, 67},       {BlockKind::bits, 7065, 68},
      {BlockKind::bits, 8200, 199},      {BlockKind::registers, 7001, 200},
      {BlockKind::registers, 7120, 438}, {BlockKind::registers, 8101, 440},
      {BlockKind::bits, 8101, 100},      {BlockKind::bits, 8501, 516},
      {BlockKind::registers, 8501, 548}, {BlockKind::registers, 3510, 814},
      {BlockKind::registers, 8864, 794}, {BlockKind::registers, 3518, 830},
      // Addresses no block reads.
      {BlockKind::bits, 7097, -1},       {BlockKind::registers, 3519, -1},
      {BlockKind::bits, 3501, -1},       {BlockKind::registers, 8139, -1},
      {BlockKind::registers, 7000, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(velmora::locate(c.kind, c.address), c.offset)
        << (c.kind == BlockKind::bits ? "bit " : "register ") << c.address;
}

TEST(Record, FieldsSitAtTheirBlockOffsets) {
  // Listed in the order of kBlocks, because the loop below pairs them by index.
  const size_t offsets[] = {
      offsetof(Velmora_Data_t, indoor_bits_1),   offsetof(Velmora_Data_t, indoor_bits_2),
      offsetof(Velmora_Data_t, compressor_bits), offsetof(Velmora_Data_t, indoor_regs_1),
      offsetof(Velmora_Data_t, indoor_regs_2),   offsetof(Velmora_Data_t, indoor_regs_3),
      offsetof(Velmora_Data_t, compressor_regs), offsetof(Velmora_Data_t, outdoor_bits),
      offsetof(Velmora_Data_t, outdoor_regs),    offsetof(Velmora_Data_t, pump_bits),
      offsetof(Velmora_Data_t, pump_regs),       offsetof(Velmora_Data_t, meter_regs),
      offsetof(Velmora_Data_t, unit_regs),
  };
  const int expected[] = {4, 68, 100, 200, 326, 392, 440, 516, 548, 572, 604, 668, 796};
  for (int i = 0; i < velmora::kBlockCount; ++i) {
    EXPECT_EQ(offsets[i], static_cast<size_t>(expected[i])) << velmora::kBlocks[i].name;
    EXPECT_EQ(velmora::kBlocks[i].offset, expected[i]) << velmora::kBlocks[i].name;
  }
  // The last block ends at 796 + 18 * 2 = 832, where the time stamp starts; seven bytes remain.
  EXPECT_EQ(sizeof(Velmora_Data_t), 839u);
  EXPECT_EQ(offsetof(Velmora_Data_t, time_stamp), 832u);
}
