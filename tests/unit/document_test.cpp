// The signal document: its shape, each rendering kind at its edges, the points that share a
// register, the compressor object, the time text and when the document is rebuilt.
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "document_fixture.h"

namespace {

using signals::kAlertArrayKey;
using signals::kCompressorKey;
using signals::kTimeKey;
using signals::Obj;

std::set<std::string> member_names(const Json::Value& object) {
  std::set<std::string> names;
  for (const std::string& n : object.getMemberNames()) names.insert(n);
  return names;
}

TEST(DocumentShape, MembersAfterAGeneration) {
  DocumentFixture f;
  const Json::Value& doc = f.show(RecordImage{});
  ASSERT_TRUE(doc.isObject());

  // 52 status + 153 real + 32 integer + 187 alarm texts, and the three others.
  EXPECT_EQ(doc.size(), 427u);
  EXPECT_EQ(doc[kAlertArrayKey].size(), 187u);
  const Json::Value& comp = doc[kCompressorKey];
  EXPECT_EQ(comp.size(), 37u);
  EXPECT_EQ(comp[kAlertArrayKey].size(), 29u);

  // Exactly the tables' keys, each in its own object.
  std::set<std::string> top = {kAlertArrayKey, kCompressorKey, kTimeKey};
  std::set<std::string> in_comp = {kAlertArrayKey}, alerts_top, alerts_comp;
  auto add = [&](Obj o, const char* key) { (o == Obj::top ? top : in_comp).insert(key); };
  for (const auto& p : signals::kStatusPoints) add(p.object, p.key);
  for (const auto& p : signals::kAnaloguePoints) add(p.object, p.key);
  for (const auto& p : signals::kAlarmPoints) {
    add(p.object, p.key);
    (p.object == Obj::top ? alerts_top : alerts_comp).insert(p.key);
  }
  EXPECT_EQ(member_names(doc), top);
  EXPECT_EQ(member_names(comp), in_comp);
  EXPECT_EQ(member_names(doc[kAlertArrayKey]), alerts_top);
  EXPECT_EQ(member_names(comp[kAlertArrayKey]), alerts_comp);

  // An all-zero record: every alarm clear.
  for (const auto& p : signals::kAlarmPoints) {
    const Json::Value& object = p.object == Obj::top ? doc : comp;
    EXPECT_EQ(object[p.key], Json::Value("正常")) << p.key;
    EXPECT_EQ(object[kAlertArrayKey][p.key], Json::Value(false)) << p.key;
  }
}

// One member after loading a record with one point set; the expected value carries its JSON
// type, which must match too (a real 1.0 is not the integer 1, nor the boolean true).
struct Edge {
  const char* what;
  std::function<void(RecordImage&)> set;
  Obj object;
  bool alert_array;
  const char* key;
  Json::Value expected;
};

void expect_member(const Json::Value& doc, const Edge& e) {
  const Json::Value& object = e.object == Obj::top ? doc : doc[kCompressorKey];
  const Json::Value& v = e.alert_array ? object[kAlertArrayKey][e.key] : object[e.key];
  EXPECT_EQ(v.type(), e.expected.type()) << "a " << type_name(v) << ", not a "
                                         << type_name(e.expected);
  EXPECT_EQ(v, e.expected) << "shows " << v.toStyledString();
}

TEST(DocumentRendering, EachKindAtItsEdges) {
  const Obj top = Obj::top, comp = Obj::compressor;
  auto bit = [](int a, uint8_t v) { return [=](RecordImage& r) { r.bit(a, v); }; };
  auto reg = [](int a, uint16_t v) { return [=](RecordImage& r) { r.reg(a, v); }; };
  auto pair = [](uint16_t high, uint16_t low) {
    return [=](RecordImage& r) { r.reg(8801, high).reg(8802, low); };
  };
  const char* const kEnergy = "电量信息整机总用电量";
  const Edge edges[] = {
      // status: listed values, and values the code table does not list
      {"bit 1", bit(7001, 1), top, false, "室内机状态开/关状态", "开机"},
      {"bit 0", bit(7001, 0), top, false, "室内机状态开/关状态", "关机"},
      {"bit byte 2", bit(7001, 2), top, false, "室内机状态开/关状态", "无效值"},
      {"register 2", reg(7035, 2), top, false, "室内机状态机组目标子模式", "混合"},
      {"register 3", reg(7035, 3), top, false, "室内机状态机组目标子模式", "无效值"},
      {"register 65535", reg(7035, 65535), top, false, "室内机状态机组目标子模式", "无效值"},
      {"breaker tripped", reg(7070, 2), top, false, "室内机状态A路供电状态", "脱扣"},
      {"limit raise", reg(8134, 2), top, false, "压机系统A状态氟泵低压保护调节", "升频"},
      {"limit reduce", reg(8127, 2), top, false, "压机系统A状态排气高压保护调节", "降频"},
      {"quick start", reg(3511, 1), top, false, "一键快启", "快启"},
      {"unit on", reg(3510, 1), top, false, "开/关机", "开机"},
      // alarm: any non-zero byte is set
      {"alarm byte 2", bit(7018, 2), top, false, "室内机状态A路电源逆相告警", "告警"},
      {"alarm byte 2 flag", bit(7018, 2), top, true, "室内机状态A路电源逆相告警", true},
      {"alarm byte 0 flag", bit(7018, 0), top, true, "室内机状态A路电源逆相告警", false},
      // scaled registers: unsigned, divided in single precision, then widened
      {"231 / 10", reg(7002, 231), top, false, "室内机状态室外环境平均温度", 23.100000381469727},
      {"235 / 10", reg(7002, 235), top, false, "室内机状态室外环境平均温度", 23.5},
      {"1 / 10", reg(7002, 1), top, false, "室内机状态室外环境平均温度", 0.10000000149011612},
      {"65535 / 10", reg(7002, 65535), top, false, "室内机状态室外环境平均温度", 6553.5},
      {"65486 / 10", reg(7002, 65486), top, false, "室内机状态室外环境平均温度", 6548.60009765625},
      {"95 / 100", reg(7099, 95), top, false, "室内机状态总功率因数", 0.949999988079071},
      {"65535 / 100", reg(7099, 65535), top, false, "室内机状态总功率因数",
       static_cast<double>(655.35f)},
      {"65535 undivided", reg(7007, 65535), top, false, "室内机状态机组累计运行时间", 65535.0},
      {"0 undivided", reg(7007, 0), top, false, "室内机状态机组累计运行时间", 0.0},
      // energy counters: signed 32 bits in hundredths, truncated toward zero
      {"0x0001 0x86A0", pair(0x0001, 0x86A0), top, false, kEnergy, 1000},
      {"0xFFFF 0xFF9C", pair(0xFFFF, 0xFF9C), top, false, kEnergy, -1},
      {"0x0000 0x0063", pair(0x0000, 0x0063), top, false, kEnergy, 0},
      {"0x8000 0x0000", pair(0x8000, 0x0000), top, false, kEnergy, -21474836},
      {"0x7FFF 0xFFFF", pair(0x7FFF, 0xFFFF), top, false, kEnergy, 21474836},
      // reserved bits: the byte as a real, whatever it holds
      {"reserved 1", bit(8136, 1), comp, false, "压机系统A状态预留", 1.0},
      {"reserved 0", bit(8136, 0), comp, false, "压机系统A状态预留", 0.0},
      {"reserved byte 2", bit(8136, 2), comp, false, "压机系统A状态预留", 2.0},
      // the top-level key of the same name is register 8109, untouched by bit 8136
      {"reserved bit, top", bit(8136, 1), top, false, "压机系统A状态预留", 0.0},
      {"register 8109", reg(8109, 7), top, false, "压机系统A状态预留", 7.0},
      {"register 8109, comp", reg(8109, 7), comp, false, "压机系统A状态预留", 0.0},
  };
  for (const Edge& e : edges) {
    SCOPED_TRACE(std::string(e.what) + ": " + e.key);
    DocumentFixture f;
    RecordImage image;
    e.set(image);
    expect_member(f.show(image), e);
  }
}

// The alarm rows that must be set, by key; every other alarm row must be clear.
struct RegisterBits {
  const char* what;
  std::function<void(RecordImage&)> set;
  std::set<std::string> raised;
  const char* fan1;  // "室内机状态送风机1通讯故障", the status point on bit 0 of 7038
};

TEST(DocumentRendering, RegisterBitSources) {
  std::set<std::string> fans_2_to_16;
  for (int n = 2; n <= 16; ++n) fans_2_to_16.insert("室内机状态送风机" + std::to_string(n) + "通讯故障");
  auto reg = [](int a, uint16_t v) { return [=](RecordImage& r) { r.reg(a, v); }; };
  const RegisterBits cases[] = {
      {"7038 = 0x0001", reg(7038, 0x0001), {}, "故障"},
      {"7038 = 0xFFFE", reg(7038, 0xFFFE), fans_2_to_16, "正常"},
      {"7038 = 0x8000", reg(7038, 0x8000), {"室内机状态送风机16通讯故障"}, "正常"},
      {"7078 = 0x0004", reg(7078, 0x0004), {"室内机状态送风机3故障"}, "正常"},
      {"7111 = 0xFF00", reg(7111, 0xFF00), {}, "正常"},
      {"8115 = 0x0100", reg(8115, 0x0100), {"压机系统A驱动IPM故障"}, "正常"},
      {"8115 = 0x8000", reg(8115, 0x8000), {"压机系统A其它驱动故障"}, "正常"},
      {"bit 8110", [](RecordImage& r) { r.bit(8110, 1); }, {"压机系统A状态2161"}, "正常"},
  };
  for (const RegisterBits& c : cases) {
    SCOPED_TRACE(c.what);
    DocumentFixture f;
    RecordImage image;
    c.set(image);
    const Json::Value& doc = f.show(image);
    std::set<std::string> raised;
    for (const auto& p : signals::kAlarmPoints) {
      const Json::Value& object = p.object == Obj::top ? doc : doc[kCompressorKey];
      const bool flag = object[kAlertArrayKey][p.key].asBool();
      EXPECT_EQ(object[p.key].asString(), flag ? "告警" : "正常") << p.key;
      if (flag) raised.insert(p.key);
    }
    EXPECT_EQ(raised, c.raised);
    EXPECT_EQ(doc["室内机状态送风机1通讯故障"], Json::Value(c.fan1));
    // A status point with a fault text is no alarm: it has no flag.
    EXPECT_FALSE(doc[kAlertArrayKey].isMember("室内机状态送风机1通讯故障"));
  }
}

// Flag n of the system run mode is bit n of register 7001.
TEST(DocumentRendering, RunModeFlagsAreTheLowBitsOf7001) {
  struct Flag {
    const char* key;
    const char* clear;
    const char* set;
  };
  const Flag flags[10] = {
      {"室内机状态系统运行模式-制冷", "否", "是"},
      {"室内机状态系统运行模式-制热", "否", "是"},
      {"室内机状态系统运行模式-加湿", "否", "是"},
      {"室内机状态系统运行模式-除湿", "否", "是"},
      {"室内机状态系统运行模式-通风", "否", "是"},
      {"室内机状态系统运行模式-故障停机", "无停机故障", "有停机故障"},
      {"室内机状态系统运行模式-手动关机", "远程关机", "面板关机"},
      {"室内机状态系统运行模式-群控备机", "否", "是"},
      {"室内机状态系统运行模式-断网", "否", "是"},
      {"室内机状态系统运行模式-干接点关机", "否", "是"},
  };
  // One bit at a time, then bits 10..15 only (no flag), then all ten.
  std::vector<uint16_t> values;
  for (int n = 0; n < 10; ++n) values.push_back(static_cast<uint16_t>(1u << n));
  values.push_back(0xFC00);
  values.push_back(0x03FF);
  for (uint16_t value : values) {
    SCOPED_TRACE("7001 = " + std::to_string(value));
    DocumentFixture f;
    const Json::Value& doc = f.show(RecordImage{}.reg(7001, value));
    for (int n = 0; n < 10; ++n)
      EXPECT_EQ(doc[flags[n].key], Json::Value((value >> n) & 1 ? flags[n].set : flags[n].clear))
          << flags[n].key;
    // Register 7001 is no temperature: the analogue points begin at 7002.
    EXPECT_EQ(doc["室内机状态室外环境平均温度"], Json::Value(0.0));
  }
}

TEST(DocumentRendering, CompressorObjectKeepsItsOwnKeys) {
  DocumentFixture f;
  // Bit 8101 is the compressor's discharge high-pressure alarm (row 74), 8141 its switch.
  const Json::Value& doc = f.show(RecordImage{}.bit(8101, 1).bit(8141, 1));
  const Json::Value& comp = doc[kCompressorKey];
  for (const char* key : {"压机系统A状态排气高压告警", "压机系统A状态高压开关状态"}) {
    EXPECT_FALSE(doc.isMember(key)) << key;
    EXPECT_TRUE(comp.isMember(key)) << key;
  }
  EXPECT_EQ(comp["压机系统A状态排气高压告警"], Json::Value("告警"));
  EXPECT_EQ(comp[kAlertArrayKey]["压机系统A状态排气高压告警"], Json::Value(true));
  EXPECT_FALSE(doc[kAlertArrayKey].isMember("压机系统A状态排气高压告警"));
  EXPECT_EQ(comp["压机系统A状态高压开关状态"], Json::Value("闭合"));
  // Its own flags only: none of the top level's.
  EXPECT_FALSE(comp[kAlertArrayKey].isMember("室内机状态A路电源逆相告警"));
}

TEST(DocumentTime, FieldsAsNumbersWithoutLeadingZeros) {
  struct Case {
    ttime t;
    const char* text;
  };
  const Case cases[] = {
      {{2024, 12, 31, 23, 59, 5}, "2024-12-31 23:59:5"},
      {{2024, 3, 5, 7, 8, 9}, "2024-3-5 7:8:9"},
      {{2000, 1, 1, 0, 0, 0}, "2000-1-1 0:0:0"},
      // Bytes that are printable characters are still printed as numbers.
      {{65535, 65, 48, 255, 10, 0}, "65535-65-48 255:10:0"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> record(velmora::kRecordSize, 0xAA);
    std::memcpy(record.data() + velmora::kTimeStampOffset, &c.t, sizeof c.t);
    EXPECT_EQ(signals::time_text(record.data()), c.text);
  }
}

TEST(DocumentTime, ShowsTheRecordsStampOfTheCycle) {
  DocumentFixture f;
  const Json::Value& doc = f.show(RecordImage{});
  const boost::posix_time::ptime t = f.device.update_time_;
  const auto date = t.date();
  const auto time = t.time_of_day();
  const std::string expected =
      std::to_string(static_cast<int>(date.year())) + "-" +
      std::to_string(static_cast<int>(date.month())) + "-" +
      std::to_string(static_cast<int>(date.day())) + " " + std::to_string(time.hours()) + ":" +
      std::to_string(time.minutes()) + ":" + std::to_string(time.seconds());
  EXPECT_EQ(doc[kTimeKey], Json::Value(expected));
}

// ---- when the document is rebuilt ----

TEST(DocumentRebuild, NothingBeforeTheFirstCycle) {
  DocumentFixture f;
  f.device.GenJsonData();
  EXPECT_TRUE(f.device.document_cache().document().isNull());
  EXPECT_TRUE(f.device.document_cache().built_time().is_not_a_date_time());
  EXPECT_EQ(DeviceFixture::stdout_of([&] { EXPECT_EQ(f.text(), "null\n"); }),
            "Velmora::DeviceIoControl 801\n");
}

TEST(DocumentRebuild, OncePerCompletedCycle) {
  DocumentFixture f;
  const Json::Value& doc = f.show(RecordImage{}.reg(7002, 100));
  const auto built = f.device.document_cache().built_time();
  EXPECT_EQ(built, f.device.update_time_);
  EXPECT_EQ(doc["室内机状态室外环境平均温度"], Json::Value(10.0));

  // The record changes without a cycle completing (as a cycle under way changes it): the next
  // request keeps the document as it is.
  auto* bytes = reinterpret_cast<uint8_t*>(&f.device.data_);
  bytes[velmora::locate(velmora::BlockKind::registers, 7002)] = 200;
  f.device.GenJsonData();
  EXPECT_EQ(f.device.document_cache().built_time(), built);
  EXPECT_EQ(doc["室内机状态室外环境平均温度"], Json::Value(10.0));

  // A completed cycle shows the record as it now stands.
  DeviceFixture::stdout_of([&] { f.device.RoundDone(); });
  f.device.GenJsonData();
  EXPECT_EQ(doc["室内机状态室外环境平均温度"], Json::Value(20.0));
}

// A cycle that completes within the second of the last build has the same cycle time, and must
// still be shown: an old document would present old values as current.
TEST(DocumentRebuild, ASecondCycleWithinTheSameSecond) {
  DocumentFixture f;
  f.device.set_clock(&fixed_clock);
  f.show(RecordImage{}.reg(7002, 100));
  const auto first = f.device.document_cache().built_time();
  const Json::Value& doc = f.show(RecordImage{}.reg(7002, 300));
  ASSERT_EQ(f.device.update_time_, first);
  EXPECT_EQ(doc["室内机状态室外环境平均温度"], Json::Value(30.0));
}

// A cycle stopped part-way has written some blocks but completed nothing: the document keeps
// showing the last completed cycle.
TEST(DocumentRebuild, AnUnfinishedCycleIsNotShown) {
  DocumentFixture f;
  f.unit.registers[7002] = 100;
  DeviceFixture::stdout_of([&] { f.cycle(); });
  f.device.GenJsonData();
  const Json::Value& doc = f.device.document_cache().document();
  EXPECT_EQ(doc["室内机状态室外环境平均温度"], Json::Value(10.0));

  f.unit.registers[7002] = 400;
  f.unit.fail_at(13 + 5, LinkStatus::timeout);  // after block indoor_regs_1 has been replaced
  DeviceFixture::stdout_of([&] { f.cycle(); });
  ASSERT_EQ(f.word(velmora::locate(velmora::BlockKind::registers, 7002)), 400);
  f.device.GenJsonData();
  EXPECT_EQ(doc["室内机状态室外环境平均温度"], Json::Value(10.0));
}

}  // namespace
