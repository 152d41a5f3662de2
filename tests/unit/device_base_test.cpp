/*
 * Checks the device's own state handling and its calls to the host, using a new DeviceFixture for
 * each case so that no record, flag or recorded call carries over. The fixture's sink logs what
 * the device asks of the host, and stdout_of captures the diagnostic line printed when a cycle
 * completes. A cached load, a direct RoundDone and a full f.cycle() all end in the same host
 * calls, so the tests compare call order, record bytes and sequence numbers. Get_Value is tested
 * apart, against a pinned clock.
 */
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "fixture.h"

namespace pt = boost::posix_time;

TEST(DeviceBase, ANewDeviceIsUnconfigured) {
  DeviceFixture f;
  EXPECT_EQ(f.device.DeviceType(), "velmora");
  EXPECT_EQ(f.device.b_mode_, 1);
  EXPECT_EQ(f.device.ctrl_status_, -1);
  EXPECT_EQ(f.device.ctrl_value_, -1);
  EXPECT_EQ(f.device.baud_rate_, 9600);
  EXPECT_EQ(f.device.port_option_, 1);
  EXPECT_FALSE(f.device.data_valid_);
  EXPECT_TRUE(f.device.document_cache().document().isNull());
  EXPECT_TRUE(f.device.document_cache().built_time().is_not_a_date_time());
  EXPECT_EQ(f.record_bytes(), std::vector<uint8_t>(839, 0));
  EXPECT_EQ(f.device.GetChildVDevice(0), nullptr);
  EXPECT_EQ(f.device.GetChildVDevice(-3), nullptr);
  EXPECT_TRUE(f.device.GetAllChildVDevices().empty());
}

TEST(DeviceBase, LoadFromCacheTakesExactlyOneRecord) {
  // One byte short, one byte over and two whole records (2 * 839 = 1678) are refused like an empty
  // buffer, so a longer buffer is not cut down to its first record.
  for (int length : {0, 838, 840, 1678}) {
    DeviceFixture f;
    const auto image = patterned_record(3);
    std::vector<uint8_t> buffer(image);
    // The buffer really holds the length passed in, so a device that did read it would stay within
    // bounds.
    buffer.resize(static_cast<size_t>(length), 0x55);
    EXPECT_FALSE(f.device.LoadFromCache(buffer.data(), length)) << length;
    EXPECT_EQ(f.record_bytes(), std::vector<uint8_t>(839, 0)) << length;
    EXPECT_FALSE(f.device.data_valid_);
    EXPECT_TRUE(f.sink.calls.empty());
  }
  DeviceFixture f;
  EXPECT_FALSE(f.device.LoadFromCache(nullptr, 839));
  EXPECT_FALSE(f.device.LoadFromCache(std::string(838, 'x')));
  EXPECT_TRUE(f.sink.calls.empty());
}

TEST(DeviceBase, LoadFromCacheRestampsAndCompletesACycle) {
  DeviceFixture f;
  const auto image = patterned_record(9);
  // Both bounds come from a whole-second clock like the stamp, so the range check holds even if
  // the second changes during the load.
  const pt::ptime before = pt::second_clock::local_time();
  std::string out = DeviceFixture::stdout_of([&] {
    EXPECT_TRUE(f.device.LoadFromCache(image.data(), 839));
  });
  const pt::ptime after = pt::second_clock::local_time();
  EXPECT_EQ(out, "rvSize is 0\n");
  EXPECT_TRUE(f.device.data_valid_);
  const auto record = f.record_bytes();
  // Only bytes 0 to 831 must match; the remaining 7 of the 839 are the time stamp, which the load
  // rewrites.
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 832, record.begin()));
  // The time stamp shows the load, not the cached time.
  ttime stamp;
  std::memcpy(&stamp, f.record() + 832, sizeof stamp);
  const pt::ptime stamped(boost::gregorian::date(stamp.year, stamp.month, stamp.day),
                          pt::hours(stamp.hour) + pt::minutes(stamp.minute) + pt::seconds(stamp.second));
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
  EXPECT_EQ(f.device.update_time_, stamped);
  ASSERT_EQ(f.sink.sent.size(), 1u);
  ASSERT_EQ(f.sink.history.size(), 1u);
  // The host receives the restamped record, so stamping has to come before both sending and
  // saving.
  EXPECT_EQ(f.sink.sent[0], record);
  EXPECT_EQ(f.sink.history[0], record);
}

TEST(DeviceBase, RoundDoneCallsTheHostInOrder) {
  DeviceFixture f;
  // Four different bytes make the byte order visible in the sent image.
  f.device.data_id_ = 0x01020304;
  f.device.InitSetting(Json::Value(Json::objectValue));
  // Drops whatever the setup recorded, leaving only RoundDone's own calls to compare.
  f.sink.clear();
  f.sink.batch_answer = false;
  std::string out = DeviceFixture::stdout_of([&] { f.device.RoundDone(); });
  EXPECT_EQ(out, "rvSize is 0\n");
  EXPECT_EQ(f.sink.calls, std::vector<std::string>({"SendSP 5156 839", "Reset",
                                                    "DoBatchCheckThreshold 0",
                                                    "SaveDeviceHistory 839"}));
  EXPECT_EQ(f.sink.sent_delayed, std::vector<bool>({false}));
  // The image begins with the identifier, low byte first.
  EXPECT_EQ(std::vector<uint8_t>(f.sink.sent[0].begin(), f.sink.sent[0].begin() + 4),
            std::vector<uint8_t>({4, 3, 2, 1}));
  EXPECT_FALSE(f.device.batch_result_);
  EXPECT_EQ(f.device.check_seq_, 1);

  // The opposite answer shows that batch_result_ follows the host instead of keeping a fixed
  // value.
  f.sink.batch_answer = true;
  DeviceFixture::stdout_of([&] { f.device.RoundDone(); });
  EXPECT_TRUE(f.device.batch_result_);
}

TEST(DeviceBase, RoundDoneReportsAlarmsBetweenResetAndBatch) {
  DeviceFixture f;
  f.device.b_mode_ = 0;
  f.unit.registers[7078] = 0x0004;  // a fan fault: its first report is a new event
  // A leftover value that would show in the first check if the cycle did not reset the sequence.
  f.device.check_seq_ = 999;
  std::string out = DeviceFixture::stdout_of([&] { f.cycle(); });
  EXPECT_EQ(out, "rvSize is 1\n");
  // One check per alarm point, 187 at the top level and 29 of the compressor; numbered from 1,
  // they leave 217 as the next number.
  ASSERT_EQ(f.sink.checks.size(), 216u);
  EXPECT_EQ(f.sink.checks.front().seq, 1);  // the sequence starts at 1 on every cycle
  EXPECT_EQ(f.device.check_seq_, 217);
  EXPECT_TRUE(f.device.rule_values_.empty());
  std::vector<std::string> tail;
  // rfind with position 0 matches only at the start, so this skips the bus traffic and the single
  // alarm checks and keeps the closing calls in order.
  for (const auto& c : f.sink.calls)
    if (c.rfind("modbus_", 0) != 0 && c.rfind("CheckThresholdBool", 0) != 0)
      tail.push_back(c);
  EXPECT_EQ(tail, std::vector<std::string>({"SendSP 5156 839", "Reset",
                                            "DoBatchCheckThreshold 1", "SaveDeviceHistory 839"}));
}

TEST(DeviceBase, GetValueAnswersOnlyWithItsThreeMessages) {
  struct Case {
    bool valid;
    int age;  // seconds since the last cycle
    const char* message;
  };
  // The limit is inclusive: 60 seconds still counts as current and 61 is too old. An update time
  // ahead of the clock, age -30, also counts as current.
  const Case cases[] = {
      {false, 0, "数据未就绪"},  {true, 0, "不支持变量"},    {true, 60, "不支持变量"},
      {true, 61, "数据已超时"},  {true, 3600, "数据已超时"}, {true, -30, "不支持变量"},
  };
  for (const Case& c : cases) {
    DeviceFixture f;
    f.device.set_clock(&fixed_clock);
    f.device.data_valid_ = c.valid;
    f.device.update_time_ = fixed_clock() - pt::seconds(c.age);
    std::string message;
    try {
      f.device.Get_Value(7, "any");
      // Reached only if Get_Value does not throw; the text matches no expected message, so a
      // normal return fails the case.
      message = "returned";
    } catch (const std::out_of_range& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message) << "age " << c.age;
  }
}
