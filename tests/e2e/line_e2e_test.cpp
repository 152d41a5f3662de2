// The line as a person sets it up: the settings file, the gap between requests, and a stop with
// Ctrl-C in the middle of a run.
#include <signal.h>

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "process.h"
#include "tests/support/wait.h"

using e2e::host;
using e2e::lines_starting;

namespace {

using test_support::wait_until;

double cycle_seconds(const std::string& summary) {
  std::smatch m;
  if (!std::regex_search(summary, m, std::regex(R"(([0-9.]+) s$)"))) return -1;
  return std::stod(m[1]);
}

}  // namespace

TEST(LineEndToEnd, TheSettingsFileNamesThePortAndTheSlave) {
  e2e::TempDir dir;
  const std::string link = dir.file("unit");
  e2e::Simulator unit(link, {"--slave", "3"});
  ASSERT_TRUE(unit.ready());
  const std::string settings = dir.write(
      "settings.json",
      R"({"appSetting": {"b_mode": 1}, "data_id": 4660,
          "modbus": {"port": ")" + link + R"(", "slave": 3, "timeout_ms": 200}})");
  const auto r = host({"poll", "--settings", settings, "--cycles", "1", "--trace"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_starting(r.out, "InitSetting 4660 b_mode_:1").size(), 1u);
  EXPECT_EQ(lines_starting(r.err, "cycle 1: completed").size(), 1u) << r.err;

  // A flag overrides the file: slave 2 is not on this line, so no cycle completes.
  const auto wrong = host({"poll", "--settings", settings, "--slave", "2", "--cycles", "1"});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(lines_starting(wrong.out, "SPModbus get error").size(), 1u);
  EXPECT_EQ(lines_starting(wrong.err, "cycle 1: broken at request 1 (timeout)").size(), 1u)
      << wrong.err;
  EXPECT_EQ(e2e::lines(wrong.err).back().rfind("velmora-host: no cycle completed", 0), 0u);

  // The unit, having seen a request for another slave, still answers its own at once.
  const auto again = host({"poll", "--settings", settings, "--cycles", "1"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(lines_starting(again.err, "cycle 1: completed, 13 requests, 0 errors").size(), 1u)
      << again.err;
}

TEST(LineEndToEnd, TheGapKeepsTheLineSilentBetweenRequests) {
  const auto r = host({"poll", "--cycles", "1", "--gap", "40"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto summary = lines_starting(r.err, "cycle 1: completed");
  ASSERT_EQ(summary.size(), 1u);
  // Twelve gaps between the thirteen requests of the cycle (the first follows no reply).
  EXPECT_GE(cycle_seconds(summary[0]), 12 * 0.040) << summary[0];
}

TEST(LineEndToEnd, CtrlCStopsCleanlyAndLosesNoCompletedRecord) {
  e2e::TempDir dir;
  const std::string history = dir.file("history.bin");
  e2e::Background run({"poll", "--interval", "0.1", "--history", history}, dir.file("out"),
                      dir.file("err"));
  EXPECT_TRUE(wait_until([&] { return e2e::read_file(history).size() >= 3 * 839; }));
  const auto r = run.stop(SIGINT);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const size_t size = e2e::read_file(history).size();
  EXPECT_GE(size, 3u * 839);
  EXPECT_EQ(size % 839, 0u);
  // Every cycle reported completed is in the history, whole.
  size_t completed = 0;
  for (const auto& line : lines_starting(r.err, "cycle "))
    if (line.find(": completed") != std::string::npos) ++completed;
  EXPECT_EQ(completed * 839, size) << r.err;
  EXPECT_EQ(lines_starting(r.err, "velmora-host: stopped").size(), 1u) << r.err;
}
