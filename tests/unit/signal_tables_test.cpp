/*
 * Checks the signal point tables against each other, against the device's block table and against
 * the packed record. The tests gather object and key pairs from the status, analogue and alarm
 * tables, tally points by the block that block_of picks, look up chosen rows by object and key,
 * and recompute offsets from member position and register address. The tables are read in place
 * and nothing is carried between tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "device/velmora_data.h"
#include "signals/points.h"

namespace signals {
namespace {

// N is deduced from the array reference, so a table must be passed as an array, not as a pointer.
// Repeated calls add to the same multiset, which keeps duplicates for count() to find.
template <typename Row, std::size_t N>
void collect_keys(const Row (&rows)[N], std::multiset<std::pair<Obj, std::string>>& keys) {
  for (const Row& r : rows) keys.insert({r.object, r.key});
}

// A document member is addressed by object and key, so no two points may share both.
TEST(SignalTables, KeysAreDistinctWithinTheirObject) {
  std::multiset<std::pair<Obj, std::string>> keys;
  collect_keys(kStatusPoints, keys);
  collect_keys(kAnaloguePoints, keys);
  collect_keys(kAlarmPoints, keys);
  std::set<std::string> top, compressor;
  for (const auto& k : keys) {
    // Equal pairs are visited one by one, so a key used twice is reported twice, each time with a
    // count of 2.
    EXPECT_EQ(keys.count(k), 1u) << k.second;
    (k.first == Obj::top ? top : compressor).insert(k.second);
  }
  std::set<std::string> in_both;
  for (const std::string& k : compressor)
    if (top.count(k)) in_both.insert(k);
  // Sharing a key across objects is legal, because the object is part of the address. Exactly one
  // key does so; another shared key, or the loss of this one, fails here.
  EXPECT_EQ(in_both, std::set<std::string>{"压机系统A状态预留"});
}

struct BlockCounts {
  int status, analogue, alarm;
  bool operator==(const BlockCounts& o) const {
    return status == o.status && analogue == o.analogue && alarm == o.alarm;
  }
};

TEST(SignalTables, PointsPerBlock) {
  const std::map<std::string, BlockCounts> expected = {
      {"indoor_bits_1", {14, 0, 47}},  {"indoor_bits_2", {4, 0, 26}},
      {"compressor_bits", {6, 1, 29}}, {"indoor_regs_1", {13, 53, 15}},
      {"indoor_regs_2", {3, 27, 32}},  {"indoor_regs_3", {1, 19, 16}},
      {"compressor_regs", {11, 23, 16}}, {"outdoor_bits", {2, 0, 15}},
      {"outdoor_regs", {0, 9, 0}},     {"pump_bits", {0, 0, 20}},
      {"pump_regs", {2, 9, 0}},        {"meter_regs", {0, 32, 0}},
      {"unit_regs", {2, 13, 0}},
  };
  std::map<std::string, BlockCounts> actual;
  // Seeding with zeros gives a block without points an entry too, so the size check at the end
  // covers it.
  for (const velmora::Block& b : velmora::kBlocks) actual[b.name] = {0, 0, 0};
  // A negative index must not reach kBlocks. Such a source is counted under "(none)", an entry
  // that expected lacks, and the size check then fails.
  auto block_name = [](const Source& s) {
    const int b = block_of(s);
    return std::string(b < 0 ? "(none)" : velmora::kBlocks[b].name);
  };
  for (const StatusPoint& p : kStatusPoints) ++actual[block_name(p.source)].status;
  for (const AnaloguePoint& p : kAnaloguePoints) ++actual[block_name(p.source)].analogue;
  for (const AlarmPoint& p : kAlarmPoints) ++actual[block_name(p.source)].alarm;
  for (const auto& [name, want] : expected) {
    // A name absent from kBlocks is inserted here as 0/0/0 and fails against its non-zero counts;
    // the size check catches the opposite case, a block that expected does not list.
    const BlockCounts& got = actual[name];
    EXPECT_TRUE(got == want) << name << ": " << got.status << "/" << got.analogue << "/"
                             << got.alarm;
  }
  EXPECT_EQ(actual.size(), expected.size());
}

struct Spot {
  const char* key;
  Obj object;
  SourceKind kind;
  int address;
  int bit;
  int offset;  // as listed in the unit's register map, cross-checked against the record layout
  int row;     // alarm row number, 0 for other points
};

// The first match wins, which is unambiguous only while keys are distinct within their object. The
// result points into the table itself, or is null when nothing matches. Only an alarm match writes
// *row, as index plus one, so the caller must set it beforehand.
const Source* find(Obj object, const std::string& key, int* row) {
  for (const StatusPoint& p : kStatusPoints)
    if (p.object == object && key == p.key) return &p.source;
  for (const AnaloguePoint& p : kAnaloguePoints)
    if (p.object == object && key == p.key) return &p.source;
  for (std::size_t i = 0; i < kAlarmPointCount; ++i)
    if (kAlarmPoints[i].object == object && key == kAlarmPoints[i].key) {
      *row = static_cast<int>(i) + 1;
      return &kAlarmPoints[i].source;
    }
  return nullptr;
}

// Rows that break their neighbours' pattern, where a slip in transcription is most likely.
TEST(SignalTables, IrregularRows) {
  using K = SourceKind;
  const Obj top = Obj::top, comp = Obj::compressor;
  // A register step is two bytes and a bit step one: register 7001 at 200 puts 7078 at 200 + 2 *
  // 77 = 354, while bits 8110 and 8136 lie 26 bytes apart, at 109 and 135. The two rows at 7038
  // differ only in their bit, yet just the one at bit 1 is an alarm.
  const Spot spots[] = {
      {"室内机状态送风机3故障", top, K::reg_bit, 7078, 2, 354, 120},
      {"压机系统A状态2161", comp, K::bit, 8110, 0, 109, 83},
      {"压机系统A驱动IPM故障", top, K::reg_bit, 8115, 8, 468, 174},
      {"风压差传感器故障", top, K::bit, 7064, 0, 67, 47},
      {"室内机状态泵柜A/B配置不一致", top, K::bit, 7096, 0, 99, 73},
      {"室内机状态送风机2通讯故障", top, K::reg_bit, 7038, 1, 274, 103},
      {"室内机状态送风机1通讯故障", top, K::reg_bit, 7038, 0, 274, 0},
      {"室内机状态系统运行模式-制冷", top, K::reg_bit, 7001, 0, 200, 0},
      {"室内机状态系统运行模式-干接点关机", top, K::reg_bit, 7001, 9, 200, 0},
      {"压机系统A状态预留", top, K::reg, 8109, 0, 456, 0},
      {"压机系统A状态预留", comp, K::bit, 8136, 0, 135, 0},
      {"压机系统A状态2245", top, K::reg, 8114, 0, 466, 0},
      {"电量信息机组前30日用电量", top, K::reg_pair, 8863, 0, 792, 0},
      {"开/关机", top, K::reg, 3510, 0, 814, 0},
  };
  for (const Spot& s : spots) {
    SCOPED_TRACE(s.key);
    // Set anew for each spot, because find leaves it alone for points that are not alarms.
    int row = 0;
    const Source* src = find(s.object, s.key, &row);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(src->kind, s.kind);
    EXPECT_EQ(src->address, s.address);
    EXPECT_EQ(src->bit, s.bit);
    EXPECT_EQ(src->offset, s.offset);
    EXPECT_EQ(row, s.row);
  }
}

// The locating rule and the packed struct must agree on where each block starts.
TEST(SignalTables, OffsetsMatchTheRecordLayout) {
  // Keyed by block name, so these must match the names in kBlocks; at() throws for one that is not
  // listed, which fails the test.
  const std::map<std::string, std::size_t> member = {
      {"indoor_bits_1", offsetof(Velmora_Data_t, indoor_bits_1)},
      {"indoor_bits_2", offsetof(Velmora_Data_t, indoor_bits_2)},
      {"compressor_bits", offsetof(Velmora_Data_t, compressor_bits)},
      {"indoor_regs_1", offsetof(Velmora_Data_t, indoor_regs_1)},
      {"indoor_regs_2", offsetof(Velmora_Data_t, indoor_regs_2)},
      {"indoor_regs_3", offsetof(Velmora_Data_t, indoor_regs_3)},
      {"compressor_regs", offsetof(Velmora_Data_t, compressor_regs)},
      {"outdoor_bits", offsetof(Velmora_Data_t, outdoor_bits)},
      {"outdoor_regs", offsetof(Velmora_Data_t, outdoor_regs)},
      {"pump_bits", offsetof(Velmora_Data_t, pump_bits)},
      {"pump_regs", offsetof(Velmora_Data_t, pump_regs)},
      {"meter_regs", offsetof(Velmora_Data_t, meter_regs)},
      {"unit_regs", offsetof(Velmora_Data_t, unit_regs)},
  };
  auto check = [&](const char* key, const Source& s) {
    const velmora::Block& b = velmora::kBlocks[block_of(s)];
    // A bit takes a whole byte in the record and a register two, so a register five addresses
    // after the block's first lies ten bytes into its member.
    const int step = b.kind == velmora::BlockKind::bits ? 1 : 2;
    EXPECT_EQ(static_cast<std::size_t>(s.offset),
              member.at(b.name) + static_cast<std::size_t>(step * (s.address - b.first_address)))
        << key;
  };
  for (const StatusPoint& p : kStatusPoints) check(p.key, p.source);
  for (const AnaloguePoint& p : kAnaloguePoints) check(p.key, p.source);
  for (const AlarmPoint& p : kAlarmPoints) check(p.key, p.source);
}

TEST(SignalTables, CodeTableTexts) {
  // The enum value is the index into kCodeTables, so the two must keep the same order.
  const auto& breaker = kCodeTables[static_cast<int>(CodeTable::breaker_state)];
  EXPECT_STREQ(breaker.text[0], "分闸");
  EXPECT_STREQ(breaker.text[1], "合闸");
  EXPECT_STREQ(breaker.text[2], "脱扣");
  const auto& shutdown = kCodeTables[static_cast<int>(CodeTable::shutdown_source)];
  EXPECT_STREQ(shutdown.text[0], "远程关机");
  EXPECT_STREQ(shutdown.text[1], "面板关机");
  // A code without a text holds null, not an empty string.
  EXPECT_EQ(shutdown.text[2], nullptr);
}

}  // namespace
}  // namespace signals
