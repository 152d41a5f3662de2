// velmora-host control against a simulated unit, and the unit as the next cycle shows it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

using e2e::documents;
using e2e::host;
using e2e::lines_starting;

namespace {

struct Case {
  std::vector<std::string> command;
  const char* status;       // the status line a confirmed write leaves
  const char* key;          // where the next cycle's document shows the write
  Json::Value expected;
};

}  // namespace

TEST(ControlEndToEnd, EachCommandIsConfirmedAndShowsInTheNextCycle) {
  e2e::TempDir dir;
  const std::string link = dir.file("unit");
  e2e::Simulator unit(link);
  ASSERT_TRUE(unit.ready());
  const std::vector<Case> cases = {
      {{"off"}, "status 0", "开/关机", "关机"},
      {{"on"}, "status 0", "开/关机", "开机"},
      {{"switch", "140800300010"}, "status 0", "室内机状态开/关状态", "关机"},
      {{"switch", "140800280010"}, "status 0", "室内机状态开/关状态", "开机"},
      {{"return-temp", "26"}, "status 0", "机组回风温度", 26.0},
      {{"return-temp", "23.5"}, "status 0", "机组回风温度", 23.5},
      {{"return-humidity", "55"}, "status 0", "机组回风湿度", 55.0},
      {{"signal", R"({"signal_id":"150800310010","SetValue":"24.5"})"}, "status 0",
       "机组回风温度", 24.5},
      {{"signal", R"({"signal_id":"150800340010","SetValue":42})"}, "status 0", "机组回风湿度",
       42.0},
      {{"write", "3502", "190"}, "status 1", "机组送风温度", 19.0},
      {{"write-many", "3506", "330", "140"}, "status 1", "回风低温告警", 14.0},
      {{"code", "206", "B60D0000"}, "status 1", "开/关机", "关机"},  // 3510 = 0
      {{"code", "100"}, "status 0", "开/关机", "开机"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0] + (c.command.size() > 1 ? " " + c.command[1] : ""));
    std::vector<std::string> args{"control", "--port", link, "--trace"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const auto r = host(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(lines_starting(r.out, "status "), std::vector<std::string>{c.status});
    EXPECT_EQ(lines_starting(r.out, "host: modbus_write").size(), 1u);
    const auto poll = host({"poll", "--port", link, "--cycles", "1", "--json"});
    ASSERT_EQ(poll.exit_code, 0) << poll.err;
    const auto docs = documents(poll.out);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0][c.key], c.expected) << c.key;
  }
}

TEST(ControlEndToEnd, AWriteTheUnitDoesNotConfirmFails) {
  // The unit refuses the write with an exception: the status stays -1 and the run fails.
  const auto refused = host({"control", "--timeout", "200", "--fault", "exception",
                             "--fault-at", "1", "on"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(lines_starting(refused.out, "status "), std::vector<std::string>{"status -1"});
  EXPECT_EQ(lines_starting(refused.out, "SPModbus get error").size(), 1u);

  // No reply: code 320 leaves its pending status 1.
  const auto silent = host({"control", "--timeout", "200", "--fault", "no-reply", "--fault-at",
                            "1", "switch", "140800280010"});
  EXPECT_EQ(silent.exit_code, 1);
  EXPECT_EQ(lines_starting(silent.out, "status "), std::vector<std::string>{"status 1"});

  // A command that writes nothing is no confirmation either.
  const auto nothing = host({"control", "signal", R"({"signal_id":"999"})"});
  EXPECT_EQ(nothing.exit_code, 1);
  EXPECT_EQ(lines_starting(nothing.out, "status "), std::vector<std::string>{"status -1"});
  // The plug-in refuses a set-point whose tenfold does not fit a register.
  const auto too_big = host({"control", "code", "106", "401A"});  // 0x1A40 = 6720
  EXPECT_EQ(too_big.exit_code, 1);
  EXPECT_TRUE(lines_starting(too_big.out, "host: modbus_write").empty());
}

TEST(ControlEndToEnd, ADecimalSetPointIsConfirmedByTheBuiltInUnit) {
  // No --port: the built-in simulator takes the write, as a field engineer would type it.
  const auto r = host({"control", "return-temp", "24.5"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_starting(r.out, "status "), std::vector<std::string>{"status 0"});
  EXPECT_EQ(lines_starting(r.out, "Velmora::DeviceIoControl 310").size(), 1u) << r.out;
  EXPECT_NE(r.err.find("the unit confirmed the write"), std::string::npos) << r.err;
}
