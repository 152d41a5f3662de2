// The per-cycle report of the 216 alarm points to the host's threshold machinery.
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "document_fixture.h"

namespace {

using signals::kAlarmPointCount;
using signals::kAlarmPoints;
using signals::Obj;

constexpr const char* kFirstAlarm = "室内机状态A路电源逆相告警";
constexpr const char* kLastAlarm = "泵柜1系统A状态泵柜与室内机通讯故障";

void quiet_cycle(DeviceFixture& f) {
  DeviceFixture::stdout_of([&] { f.cycle(); });
}

TEST(AlarmChecks, ModesOneToThreeReportNothing) {
  for (int mode : {1, 2, 3}) {
    SCOPED_TRACE("b_mode_ " + std::to_string(mode));
    DeviceFixture f;
    f.device.b_mode_ = mode;
    f.unit.bits[7018] = 1;  // a raised alarm changes nothing
    f.device.check_seq_ = 500;
    quiet_cycle(f);
    EXPECT_EQ(f.sink.count("CheckThresholdBool"), 0u);
    EXPECT_EQ(f.device.check_seq_, 1);
    EXPECT_EQ(f.sink.batch_sizes, std::vector<size_t>{0});
  }
}

TEST(AlarmChecks, OtherModesReportEveryPointInRowOrder) {
  for (int mode : {0, 4, -1}) {
    SCOPED_TRACE("b_mode_ " + std::to_string(mode));
    DeviceFixture f;
    f.device.b_mode_ = mode;
    for (int cycle = 0; cycle < 2; ++cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle + 1));
      f.sink.clear();
      quiet_cycle(f);
      ASSERT_EQ(f.sink.checks.size(), kAlarmPointCount);
      for (size_t i = 0; i < kAlarmPointCount; ++i) {
        const rule_value& c = f.sink.checks[i];
        EXPECT_EQ(c.kind, 2);
        EXPECT_EQ(c.id1, "12018");
        EXPECT_EQ(c.id2, "12018");
        EXPECT_EQ(c.name1, kAlarmPoints[i].key);
        EXPECT_EQ(c.name2, c.name1);
        EXPECT_FALSE(c.state) << c.name1;
        EXPECT_EQ(c.seq, i + 1);  // every cycle starts again at 1
      }
      EXPECT_EQ(f.sink.checks.front().name1, kFirstAlarm);
      EXPECT_EQ(f.sink.checks.back().name1, kLastAlarm);
      EXPECT_EQ(f.device.check_seq_, 217);
    }
  }
}

// Points that share a register, and a compressor point reported under its bare key.
TEST(AlarmChecks, OnlyTheSetPointIsReportedTrue) {
  struct Case {
    const char* what;
    int bit_address;  // 0: none
    int reg_address;
    uint16_t reg_value;
    const char* key;  // the one point reported true, or nullptr
    unsigned seq;
  };
  const Case cases[] = {
      {"7078 = 0x0004", 0, 7078, 0x0004, "室内机状态送风机3故障", 120},
      {"bit 8110", 8110, 0, 0, "压机系统A状态2161", 83},
      {"8115 = 0x0100", 0, 8115, 0x0100, "压机系统A驱动IPM故障", 174},
      {"7038 = 0x0001", 0, 7038, 0x0001, nullptr, 0},
      {"7111 = 0xFF00", 0, 7111, 0xFF00, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceFixture f;
    f.device.b_mode_ = 0;
    if (c.bit_address != 0) f.unit.bits[c.bit_address] = 1;
    if (c.reg_address != 0) f.unit.registers[c.reg_address] = c.reg_value;
    quiet_cycle(f);
    std::vector<std::pair<std::string, unsigned>> raised;
    for (const rule_value& check : f.sink.checks)
      if (check.state) raised.push_back({check.name1, check.seq});
    if (c.key == nullptr)
      EXPECT_TRUE(raised.empty());
    else
      EXPECT_EQ(raised, (std::vector<std::pair<std::string, unsigned>>{{c.key, c.seq}}));
  }
}

// What the host is told and what the document shows come from the same record, key for key.
TEST(AlarmChecks, ACacheLoadReportsTheLoadedStatesAsTheDocumentShowsThem) {
  std::mt19937 random(20241231);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("image " + std::to_string(round));
    DocumentFixture f;
    f.device.b_mode_ = 0;
    RecordImage image;
    for (uint8_t& b : image.bytes) b = static_cast<uint8_t>(random() & (round % 2 ? 0xFF : 0x01));
    const Json::Value& doc = f.show(image);
    ASSERT_EQ(f.sink.checks.size(), kAlarmPointCount);
    size_t raised = 0;
    for (size_t i = 0; i < kAlarmPointCount; ++i) {
      const rule_value& c = f.sink.checks[i];
      const Json::Value& object =
          kAlarmPoints[i].object == Obj::top ? doc : doc[signals::kCompressorKey];
      EXPECT_EQ(Json::Value(c.state), object[signals::kAlertArrayKey][c.name1]) << c.name1;
      raised += c.state;
    }
    // Random images raise some alarms and leave others clear.
    EXPECT_GT(raised, 0u);
    EXPECT_LT(raised, kAlarmPointCount);
  }
}

// The host's machinery may throw: the run ends at that row, the sequence number already taken.
struct ThrowingSink : RecordingSink {
  size_t throw_at;  // 0-based check index
  explicit ThrowingSink(size_t at) : throw_at(at) {}
  void CheckThresholdBool(const rule_value& check, bool queued) override {
    RecordingSink::CheckThresholdBool(check, queued);
    if (checks.size() == throw_at + 1) throw std::runtime_error("host refused");
  }
};

TEST(AlarmChecks, AThrowingHostCallEndsTheRun) {
  DeviceFixture f;
  ThrowingSink sink(9);
  f.device.set_sink(&sink);
  f.device.b_mode_ = 0;
  EXPECT_THROW(f.device.RoundDone(), std::runtime_error);
  EXPECT_EQ(sink.checks.size(), 10u);
  EXPECT_EQ(f.device.check_seq_, 11);  // row 10 took sequence number 10
  EXPECT_EQ(sink.count("DoBatchCheckThreshold"), 0u);
}

}  // namespace
