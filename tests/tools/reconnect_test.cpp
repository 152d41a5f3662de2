// The line to the unit comes back after it failed: the link opens its device again by path, so a
// unit restarted on a new pseudo-terminal (or a USB adapter plugged back in) is polled again
// without restarting the runner, and while nothing is there requests fail quickly without
// spinning.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/time_bounds.h"

#include "host/runtime/modbus_link.h"
#include "process.h"
#include "tests/support/wait.h"
#include "tools/simulator/line_simulator.h"
#include "tools/simulator/pty.h"

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test_support::wait_until;

namespace {

constexpr int kTimeoutMs = 200;

SPModbus::Request unit_registers() {
  SPModbus::Request r;
  r.function = SPModbus::Function::read_registers;
  r.address = 3501;
  r.count = 18;
  return r;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A simulated unit in this process, linked at `path`, its return air temperature set.
std::unique_ptr<sim::LineSimulator> unit_at(const std::string& path, uint16_t return_temp) {
  auto unit = std::make_unique<sim::LineSimulator>();
  std::string error;
  if (!unit->add(1, sim::FaultPlan{}, error)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  unit->image(1)->set_reg(3501, return_temp);
  if (!unit->start(sim::LineTiming{}, path, error)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  return unit;
}

struct Line {
  explicit Line(const std::string& path) : link(settings(path)) {
    link.set_notice_log(&notices);
  }
  static SerialSettings settings(const std::string& path) {
    SerialSettings s;
    s.device = path;
    s.timeout_ms = kTimeoutMs;
    return s;
  }
  LinkStatus read() { return link.perform(unit_registers(), bits, registers).status; }

  ModbusLink link;
  std::ostringstream notices;
  uint8_t bits[2000] = {};
  uint16_t registers[125] = {};
};

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(LinkReconnect, OpensTheDeviceAgainWhenTheUnitComesBack) {
  e2e::TempDir dir;
  const std::string path = dir.file("unit");
  auto unit = unit_at(path, 245);
  ASSERT_TRUE(unit);
  Line line(path);
  std::string error;
  ASSERT_TRUE(line.link.open(error)) << error;
  ASSERT_EQ(line.read(), LinkStatus::ok);
  EXPECT_EQ(line.registers[0], 245);

  // The unit goes away: its end of the pseudo-terminal closes and its link is removed.
  unit.reset();
  auto start = Clock::now();
  EXPECT_EQ(line.read(), LinkStatus::io_error);
  EXPECT_TIME_LT(seconds_since(start), 0.1);

  // While nothing is there, each request fails within one response timeout: the first retries
  // at once, the others wait for the next attempt, so five take about four timeouts. A loop
  // that retried without waiting would take no time at all.
  start = Clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(line.read(), LinkStatus::io_error) << "request " << i;
  const double outage = seconds_since(start);
  EXPECT_GE(outage, 4 * kTimeoutMs / 1000.0 * 0.95);
  EXPECT_TIME_LT(outage, 5 * kTimeoutMs / 1000.0 + 1.0);

  // It comes back on a new pseudo-terminal behind the same path, with another value.
  auto back = unit_at(path, 260);
  ASSERT_TRUE(back);
  ASSERT_EQ(line.read(), LinkStatus::ok);
  EXPECT_EQ(line.registers[0], 260);
  EXPECT_EQ(line.read(), LinkStatus::ok);

  const std::string notices = line.notices.str();
  EXPECT_EQ(count_of(notices, "line " + path + " lost ("), 1u) << notices;
  EXPECT_EQ(count_of(notices, "line " + path + " not back yet: "), 1u) << notices;
  EXPECT_EQ(count_of(notices, "line " + path + " reopened"), 1u) << notices;
}

// The old node stays open but falls silent, while the path now names a new one (a by-id link
// that follows an adapter re-plugged under another ttyUSB number): after the timeout the link
// follows the path.
TEST(LinkReconnect, FollowsThePathWhenTheOldNodeFallsSilent) {
  e2e::TempDir dir;
  const std::string path = dir.file("unit");
  sim::Pty silent;
  std::string error;
  ASSERT_TRUE(silent.open(error)) << error;
  ASSERT_TRUE(silent.link_as(path, error)) << error;
  Line line(path);
  ASSERT_TRUE(line.link.open(error)) << error;

  auto unit = unit_at(path, 245);  // relinks the path to its own pseudo-terminal
  ASSERT_TRUE(unit);
  EXPECT_EQ(line.read(), LinkStatus::timeout);
  ASSERT_EQ(line.read(), LinkStatus::ok);
  EXPECT_EQ(line.registers[0], 245);
  EXPECT_NE(line.notices.str().find("changed"), std::string::npos) << line.notices.str();
}

// A silent unit on an unchanged node is only a timeout: the line stays as it is.
TEST(LinkReconnect, ATimeoutOnTheSameNodeKeepsTheLine) {
  e2e::TempDir dir;
  const std::string path = dir.file("unit");
  sim::Pty silent;
  std::string error;
  ASSERT_TRUE(silent.open(error)) << error;
  ASSERT_TRUE(silent.link_as(path, error)) << error;
  Line line(path);
  ASSERT_TRUE(line.link.open(error)) << error;
  EXPECT_EQ(line.read(), LinkStatus::timeout);
  EXPECT_EQ(line.read(), LinkStatus::timeout);
  EXPECT_TRUE(line.link.is_open());
  EXPECT_EQ(line.notices.str(), "");
}

// velmora-host poll against velmora-host simulate, the simulator stopped mid-run and started
// again on the same --link path.
TEST(RunnerReconnect, PollGoesOnWhenTheUnitIsRestarted) {
  e2e::TempDir dir;
  const std::string link = dir.file("unit");
  const std::string history = dir.file("history.bin");
  const std::string warmer = dir.write("warmer.json", R"({"registers": {"3501": 260}})");
  auto first = std::make_unique<e2e::Background>(
      std::vector<std::string>{"simulate", "--link", link}, dir.file("sim1.out"),
      dir.file("sim1.err"));
  ASSERT_TRUE(wait_until([&] { return exists(link); }, 10));

  const std::string err_file = dir.file("poll.err");
  e2e::Background poll({"poll", "--port", link, "--interval", "0.02", "--timeout",
                        std::to_string(kTimeoutMs), "--json", "--history", history},
                       dir.file("poll.out"), err_file);
  const auto completed_lines = [&] {
    return e2e::lines_starting(e2e::read_file(err_file), "cycle ").size();
  };
  ASSERT_TRUE(wait_until([&] { return completed_lines() >= 3; }, 20)) << e2e::read_file(err_file);

  const auto gone = Clock::now();
  const auto stopped = first->stop(SIGTERM);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  std::this_thread::sleep_for(milliseconds(1000));
  e2e::Background second({"simulate", "--link", link, "--scenario", warmer},
                         dir.file("sim2.out"), dir.file("sim2.err"));
  ASSERT_TRUE(wait_until([&] { return exists(link); }, 10));
  const double outage = seconds_since(gone);
  const size_t before = completed_lines();
  ASSERT_TRUE(wait_until([&] { return completed_lines() >= before + 3; }, 20))
      << e2e::read_file(err_file);
  const auto r = poll.stop(SIGINT);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // The summaries: cycles completed, then broken by the lost line, then completed again.
  const std::regex summary(R"(cycle \d+: (completed|broken at request \d+ \(([^)]*)\)|stopped), .*, ([0-9.]+) s)");
  enum Phase { kBefore, kOutage, kAfter } phase = kBefore;
  size_t completed_before = 0, broken = 0, completed_after = 0;
  for (const std::string& line : e2e::lines_starting(r.err, "cycle ")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, summary)) << line;
    if (m[1] == "stopped") continue;  // Ctrl-C within the last cycle
    if (m[1] == "completed") {
      if (phase == kBefore) {
        ++completed_before;
      } else {
        phase = kAfter;
        ++completed_after;
      }
      continue;
    }
    EXPECT_NE(phase, kAfter) << "a cycle broke after the unit was back: " << line;
    // A request that reached the unit as it stopped goes unanswered: the first broken cycle
    // may have timed out. Every later one finds the line gone.
    if (broken > 0 || m[2] != "timeout") {
      EXPECT_EQ(m[2], "i/o error") << line;
    }
    // Quick: no request waits longer than the response timeout for a line that is not there.
    EXPECT_TIME_LT(std::stod(m[3]), kTimeoutMs / 1000.0 + 0.3) << line;
    phase = kOutage;
    ++broken;
  }
  EXPECT_GE(completed_before, 3u);
  EXPECT_GE(broken, 1u);
  EXPECT_GE(completed_after, 3u);
  // No spinning: reopening is tried once per response timeout, not once per 20 ms cycle.
  EXPECT_LE(broken, static_cast<size_t>(outage / (kTimeoutMs / 1000.0)) + 3) << r.err;

  EXPECT_EQ(count_of(r.err, "line " + link + " reopened"), 1u) << r.err;
  EXPECT_EQ(e2e::lines_starting(r.out, "SPModbus get error").size(), broken);

  // One record and one document per completed cycle; the cycles after the restart read the
  // restarted unit.
  const size_t completed = completed_before + completed_after;
  EXPECT_EQ(e2e::read_file(history).size(), completed * 839);
  const auto docs = e2e::documents(r.out);
  ASSERT_EQ(docs.size(), completed);
  EXPECT_EQ(docs.front()["机组回风温度"].asDouble(), 24.5);
  EXPECT_EQ(docs.back()["机组回风温度"].asDouble(), 26.0);
  for (size_t i = 0; i < completed_before; ++i)
    EXPECT_EQ(docs[i]["机组回风温度"].asDouble(), 24.5) << "document " << i + 1;
  for (size_t i = completed_before; i < completed; ++i)
    EXPECT_EQ(docs[i]["机组回风温度"].asDouble(), 26.0) << "document " << i + 1;
}
