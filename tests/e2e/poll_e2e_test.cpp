// velmora-host poll and decode against the simulated unit on a pseudo-terminal.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/time_bounds.h"

#include "process.h"
#include "scenario.h"

using e2e::documents;
using e2e::host;
using e2e::lines_starting;
using e2e::without_time;

namespace {

// The thirteen requests of a cycle, in order, as the unit's register map lists them.
const std::vector<std::string> kCycleRequests = {
    "host: modbus_read_bits 7001 64",      "host: modbus_read_bits 7065 32",
    "host: modbus_read_bits 8101 100",     "host: modbus_read_registers 7001 63",
    "host: modbus_read_registers 7064 33", "host: modbus_read_registers 7097 24",
    "host: modbus_read_registers 8101 38", "host: modbus_read_bits 8501 32",
    "host: modbus_read_registers 8501 12", "host: modbus_read_bits 8601 32",
    "host: modbus_read_registers 8601 32", "host: modbus_read_registers 8801 64",
    "host: modbus_read_registers 3501 18",
};

double scaled(int value, int divisor) {
  return static_cast<double>(static_cast<float>(value) / static_cast<float>(divisor));
}

// The scenario's values as the document must show them.
void expect_scenario_values(const Json::Value& d) {
  EXPECT_EQ(d["室内机状态告警指示灯"].asString(), "开启");
  EXPECT_EQ(d["室内机状态除湿低温限制状态"].asString(), "开启");
  EXPECT_EQ(d["压机系统A状态"]["压机系统A状态高压开关状态"].asString(), "断开");
  EXPECT_EQ(d["室内机状态回风平均温度"].asDouble(), scaled(231, 10));
  EXPECT_EQ(d["室内机状态防凝露运行模式"].asString(), "开启");
  EXPECT_EQ(d["室内机状态总功率因数"].asDouble(), scaled(87, 100));
  EXPECT_EQ(d["压机系统A状态排气温度值"].asDouble(), scaled(801, 10));
  EXPECT_EQ(d["室外机1系统A状态室外喷淋水泵状态"].asString(), "开启");
  EXPECT_EQ(d["室外机1系统A状态室外环境温度"].asDouble(), scaled(333, 10));
  EXPECT_EQ(d["泵柜1系统A状态氟泵进口压力传感器故障"].asString(), "告警");
  EXPECT_TRUE(d["AlertArray"]["泵柜1系统A状态氟泵进口压力传感器故障"].asBool());
  EXPECT_EQ(d["泵柜1系统A状态氟泵运行转速"].asDouble(), 2900.0);
  EXPECT_EQ(d["电量信息整机总用电量"].asInt(), 1000);  // 0x000186A0 / 100
  EXPECT_EQ(d["机组回风温度"].asDouble(), 24.5);
  EXPECT_EQ(d["开/关机"].asString(), "关机");
}

}  // namespace

TEST(PollEndToEnd, TwoCyclesMakeTheThirteenRequestsAndShowTheScenario) {
  e2e::TempDir dir;
  const std::string scenario = dir.write("scenario.json", e2e::kEveryBlockScenario);
  const std::string history = dir.file("history.bin");
  const auto r = host({"poll", "--cycles", "2", "--interval", "0", "--json", "--trace",
                       "--scenario", scenario, "--history", history});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  std::vector<std::string> expected = kCycleRequests;
  expected.insert(expected.end(), kCycleRequests.begin(), kCycleRequests.end());
  EXPECT_EQ(lines_starting(r.out, "host: modbus_"), expected);
  EXPECT_EQ(lines_starting(r.out, "host: SendSP").size(), 2u);
  EXPECT_EQ(lines_starting(r.out, "host: SaveDeviceHistory 839").size(), 2u);
  EXPECT_EQ(lines_starting(r.out, "rvSize is 0").size(), 2u);

  // stdout holds only the plug-in's lines, trace lines and documents.
  for (const std::string& line : e2e::lines(r.out)) {
    const bool allowed = line.rfind("host: ", 0) == 0 || line.rfind("{", 0) == 0 ||
                         line.rfind("rvSize is ", 0) == 0 ||
                         line.rfind("Velmora::DeviceIoControl ", 0) == 0;
    EXPECT_TRUE(allowed) << line;
  }
  const auto docs = documents(r.out);
  ASSERT_EQ(docs.size(), 2u);
  for (const auto& d : docs) expect_scenario_values(d);
  EXPECT_EQ(lines_starting(r.err, "cycle ").size(), 2u);
  EXPECT_EQ(lines_starting(r.err, "cycle 2: completed, 13 requests, 0 errors").size(), 1u) << r.err;

  // The history holds both cycles, whole; decoding it gives the same documents apart from the
  // time, which a cache load renews.
  ASSERT_EQ(e2e::read_file(history).size(), 2u * 839);
  const auto decoded = host({"decode", history});
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  const auto again = documents(decoded.out);
  ASSERT_EQ(again.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(without_time(again[i]), without_time(docs[i]));
  EXPECT_TRUE(again[0].isMember("更新时间"));
}

TEST(PollEndToEnd, DecodeReportsATornTailAfterTheWholeRecords) {
  e2e::TempDir dir;
  const std::string history = dir.file("history.bin");
  ASSERT_EQ(host({"poll", "--cycles", "2", "--interval", "0", "--history", history}).exit_code, 0);
  std::string bytes = e2e::read_file(history);
  ASSERT_EQ(bytes.size(), 2u * 839);

  const std::string torn = dir.write("torn.bin", bytes + bytes.substr(0, 100));
  const auto r = host({"decode", torn});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(documents(r.out).size(), 2u);
  const auto err = e2e::lines(r.err);
  ASSERT_EQ(err.size(), 1u) << r.err;
  EXPECT_NE(err[0].find("torn record: 100 bytes after record 2"), std::string::npos) << err[0];

  // One record alone is a record file.
  const auto one = host({"decode", dir.write("one.bin", bytes.substr(839))});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(documents(one.out).size(), 1u);

  // Appending to a torn history would misalign every record after it: refused.
  const auto refused = host({"poll", "--cycles", "1", "--history", torn});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(e2e::read_file(torn).size(), 2u * 839 + 100);
}

// A reply that comes after the timeout must not be taken for the answer to the next request:
// the next cycle reads every block with its own data.
TEST(PollEndToEnd, ALateReplyDoesNotShiftTheNextRequestsData) {
  e2e::TempDir dir;
  const std::string scenario = dir.write("scenario.json", e2e::kEveryBlockScenario);
  for (const std::string at : {"1", "4", "13"}) {
    SCOPED_TRACE("slow reply to request " + at);
    const auto r = host({"poll", "--cycles", "3", "--interval", "0", "--timeout", "200", "--json",
                         "--frames", "--scenario", scenario, "--fault", "slow", "--fault-at", at,
                         "--slow-ms", "330"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(lines_starting(r.err, "cycle 2: completed, 13 requests, 0 errors").size(), 1u)
        << r.err;
    EXPECT_EQ(lines_starting(r.err, "cycle 3: completed, 13 requests, 0 errors").size(), 1u)
        << r.err;
    // The late reply did come, and was thrown away before the next request went out.
    EXPECT_NE(r.err.find("(late bytes, discarded)"), std::string::npos) << r.err;
    const auto docs = documents(r.out);
    ASSERT_EQ(docs.size(), 2u);
    for (const auto& d : docs) expect_scenario_values(d);
  }
}

TEST(PollEndToEnd, AlarmEventsGoToStderrWhateverTheMode) {
  e2e::TempDir dir;
  const std::string settings = dir.write("settings.json", R"({"appSetting": {"b_mode": 0}})");
  const std::string scenario = dir.write("scenario.json", R"({"bits": {"8610": 1}})");
  const auto r = host({"poll", "--cycles", "2", "--interval", "0", "--trace", "--settings",
                       settings, "--scenario", scenario});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_starting(r.out, "InitSetting 1 b_mode_:0").size(), 1u);
  EXPECT_EQ(lines_starting(r.out, "host: CheckThresholdBool 2 12018 12018 ").size(), 2u * 216);
  // The raised alarm is an event once; the second cycle changes nothing.
  EXPECT_EQ(lines_starting(r.err, "alarm raised: 泵柜1系统A状态氟泵进口压力传感器故障").size(), 1u)
      << r.err;
  EXPECT_EQ(lines_starting(r.out, "rvSize is 1").size(), 1u);
  EXPECT_EQ(lines_starting(r.out, "rvSize is 0").size(), 1u);

  // Mode 1 (the default) runs no checks in the plug-in; the alarm is the same event, as the
  // gateway works alarms out from each record.
  const auto quiet = host({"poll", "--cycles", "2", "--trace", "--scenario", scenario});
  EXPECT_TRUE(lines_starting(quiet.out, "host: CheckThresholdBool").empty());
  EXPECT_EQ(lines_starting(quiet.err, "alarm "), lines_starting(r.err, "alarm ")) << quiet.err;
}

TEST(PollEndToEnd, ARecordedRecordReplaysAsTheSimulatedUnit) {
  e2e::TempDir dir;
  const std::string scenario = dir.write("scenario.json", e2e::kEveryBlockScenario);
  const std::string history = dir.file("field.bin");
  const auto field = host({"poll", "--cycles", "1", "--json", "--scenario", scenario,
                           "--history", history});
  ASSERT_EQ(field.exit_code, 0) << field.err;
  const auto replay = host({"poll", "--cycles", "1", "--json", "--record", history});
  ASSERT_EQ(replay.exit_code, 0) << replay.err;
  const auto a = documents(field.out);
  const auto b = documents(replay.out);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(without_time(a[0]), without_time(b[0]));
}

// With the line's timing emulated at 9600 bit/s, a cycle takes about the wire time of its
// frames; the plug-in and the host add little to it.
TEST(PollEndToEnd, LineTimingAt9600TakesTheFramesWireTime) {
  // Reply lengths: 5 bytes of frame around the data bytes of each read.
  const int data_bytes[13] = {8, 4, 13, 126, 66, 48, 76, 4, 24, 4, 64, 128, 36};
  double characters = 0;
  for (int d : data_bytes) characters += 8 + 3.5 + 5 + d;
  const double wire_seconds = characters * 10 / 9600;  // 8N1: ten bits a character
  const auto r = host({"poll", "--cycles", "1", "--line-timing"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto summary = lines_starting(r.err, "cycle 1: completed");
  ASSERT_EQ(summary.size(), 1u) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(summary[0], m, std::regex(R"(([0-9.]+) s$)"))) << summary[0];
  const double seconds = std::stod(m[1]);
  EXPECT_GE(seconds, wire_seconds * 0.98) << summary[0];
  EXPECT_TIME_LE(seconds, wire_seconds + 0.3) << summary[0];
}

// The document three ways: poll --json, control code 801 (after a cycle of its own) and the
// table of poll and decode. The JSON is the same text; the table shows the same values, readable.
// Both commands trace the call for 801 alike: the plug-in's own line, no host call.
TEST(PollEndToEnd, TheDocumentAsJsonAsCode801AndAsATable) {
  e2e::TempDir dir;
  const std::string scenario = dir.write("scenario.json", e2e::kEveryBlockScenario);
  const std::string history = dir.file("history.bin");
  const auto polled = host({"poll", "--cycles", "1", "--json", "--table", "--lang", "zh", "--trace",
                            "--scenario", scenario, "--history", history});
  ASSERT_EQ(polled.exit_code, 0) << polled.err;
  const auto code = host({"control", "--trace", "code", "801", "--scenario", scenario});
  ASSERT_EQ(code.exit_code, 0) << code.err;
  EXPECT_TRUE(lines_starting(code.out, "status ").empty()) << code.out;
  const auto a = documents(polled.out);
  const auto b = documents(code.out);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(without_time(a[0]), without_time(b[0]));
  for (const auto* out : {&polled.out, &code.out}) {
    EXPECT_EQ(lines_starting(*out, "Velmora::DeviceIoControl 801").size(), 1u) << *out;
    EXPECT_TRUE(lines_starting(*out, "host: DeviceIoControl 801").empty()) << *out;
  }

  // The table: after the JSON line, UTF-8 text, the pump alarm first, values rounded.
  const std::string& out = polled.out;
  const size_t table = out.find("Signals at ");
  ASSERT_NE(table, std::string::npos) << out;
  const std::string text = out.substr(table);
  EXPECT_EQ(text.find("\\u"), std::string::npos);
  EXPECT_LT(text.find("Active alarms (1)"), text.find("Indoor unit ("));
  EXPECT_LT(text.find("泵柜1系统A状态氟泵进口压力传感器故障"), text.find("Indoor unit ("));
  EXPECT_TRUE(std::regex_search(text, std::regex("\n  室内机状态回风平均温度 +23\\.1\n")));
  EXPECT_TRUE(std::regex_search(text, std::regex("\n  室内机状态总功率因数 +0\\.87\n")));
  EXPECT_TRUE(std::regex_search(text, std::regex("\n  压机系统A状态排气温度值 +80\\.1\n")));

  // decode --table: the table alone, from the record.
  const auto decoded = host({"decode", "--table", "--lang", "zh", history});
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  EXPECT_TRUE(documents(decoded.out).empty());
  EXPECT_TRUE(std::regex_search(decoded.out, std::regex("\n  室内机状态回风平均温度 +23\\.1\n")));
}
