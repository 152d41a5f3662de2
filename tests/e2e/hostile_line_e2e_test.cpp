// A line that misbehaves, end to end: velmora-host against the simulated unit on a
// pseudo-terminal that puts two answers on the line, answers very late, or babbles without end;
// the protocol's own timing with --line-timing; and a stop request in the middle of every wait.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/time_bounds.h"

#include "device/velmora_data.h"
#include "process.h"
#include "tests/support/wait.h"

using e2e::host;
using e2e::lines_starting;

namespace {

using test_support::wait_for_text;

double cycle_seconds(const std::string& summary) {
  std::smatch m;
  if (!std::regex_search(summary, m, std::regex(R"(([0-9.]+) s$)"))) return -1;
  return std::stod(m[1]);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string line_with(const std::string& text, const std::string& part) {
  for (const std::string& line : e2e::lines(text))
    if (contains(line, part)) return line;
  return "";
}

// The row of a block in the table a run ends with: requests, replies, timeouts, crc,
// exceptions, other.
std::vector<long> table_row(const std::string& err, const std::string& block) {
  for (const std::string& line : lines_starting(err, block + " ")) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(^\S+\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+))")))
      return {std::stol(m[1]), std::stol(m[2]), std::stol(m[3]), std::stol(m[4]), std::stol(m[5]),
              std::stol(m[6])};
  }
  return {};
}

}  // namespace

// The unit puts a stale reply of the same shape on the line just before the genuine one. The
// runner must not take either: the cycle breaks as a bad reply, --frames shows both frames, and
// nothing of that cycle reaches the history. Request 10 reads the pump cabinet's bits, whose
// reply has the shape of the outdoor unit's.
TEST(HostileLine, TwoAnswersToOneReadBreakTheCycle) {
  for (const bool line_timing : {false, true}) {
    SCOPED_TRACE(line_timing ? "with line timing" : "without line timing");
    e2e::TempDir dir;
    const std::string history = dir.file("history.bin");
    std::vector<std::string> args = {"poll", "--cycles", "2", "--interval", "0", "--frames",
                                     "--history", history, "--fault", "duplicate",
                                     "--fault-at", "10"};
    if (line_timing) args.push_back("--line-timing");
    const auto r = host(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(lines_starting(r.err, "cycle 1: broken at request 10 (bad reply)").size(), 1u)
        << r.err;
    EXPECT_EQ(lines_starting(r.err, "cycle 2: completed, 13 requests, 0 errors").size(), 1u)
        << r.err;
    // Both frames in hex: the stale one (data inverted) and the genuine one after it.
    const std::string stale = line_with(r.err, "(another frame follows within the silence");
    const std::string genuine = line_with(r.err, "(within the silence after the reply)");
    EXPECT_EQ(stale.rfind("rx 01 01 04 ", 0), 0u) << r.err;
    EXPECT_EQ(genuine.rfind("rx 01 01 04 ", 0), 0u) << r.err;
    EXPECT_EQ(table_row(r.err, "pump_bits"), (std::vector<long>{2, 1, 0, 0, 0, 1})) << r.err;
    EXPECT_EQ(e2e::read_file(history).size(), static_cast<size_t>(velmora::kRecordSize));
  }
}

// A reply that comes more than twice the timeout late lands on the next request, and the unit's
// genuine answer to that request follows right behind it: two answers again.
TEST(HostileLine, AVeryLateReplyFollowedByTheGenuineOneBreaksTheCycle) {
  const auto r = host({"poll", "--cycles", "3", "--interval", "0", "--timeout", "200", "--frames",
                       "--fault", "slow", "--fault-at", "1", "--slow-ms", "520"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_starting(r.err, "cycle 1: broken at request 1 (timeout)").size(), 1u) << r.err;
  EXPECT_EQ(lines_starting(r.err, "cycle 2: broken at request 1 (bad reply)").size(), 1u)
      << r.err;
  EXPECT_EQ(lines_starting(r.err, "cycle 3: completed, 13 requests, 0 errors").size(), 1u)
      << r.err;
  EXPECT_TRUE(contains(r.err, "(within the silence after the reply)")) << r.err;
}

// With the line's own timing, a cycle takes the thirteen requests and replies on the wire plus
// the silence of 3.5 characters the protocol puts after every frame, and hardly more.
TEST(HostileLine, ACycleWithLineTimingKeepsToTheProtocolsMinimum) {
  const double char_s = 10.0 / 9600;  // 8N1
  double chars = 0;
  for (const velmora::Block& b : velmora::kBlocks) {
    const int data = b.kind == velmora::BlockKind::bits ? (b.count + 7) / 8 : 2 * b.count;
    chars += 8 + 3.5 + (5 + data) + 3.5;
  }
  const double minimum = chars * char_s;
  const auto r = host({"poll", "--cycles", "2", "--interval", "0", "--line-timing"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto summaries = lines_starting(r.err, "cycle ");
  ASSERT_EQ(summaries.size(), 2u) << r.err;
  for (const std::string& s : summaries) {
    const double seconds = cycle_seconds(s);
    EXPECT_GE(seconds, minimum * 0.995) << s << "; the minimum is " << minimum << " s";
    // A tenth over: a loaded machine wakes late; another silence per frame would be a third.
    EXPECT_TIME_LE(seconds, minimum * 1.10) << s << "; the minimum is " << minimum << " s";
  }
}

// A unit that babbles without end: each request fails as line noise within its response timeout
// plus one, counted under "other", never as a timeout, and the run ends.
TEST(HostileLine, AnEndlessByteStreamFailsEachRequestInBoundedTime) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = host({"poll", "--cycles", "3", "--interval", "0", "--timeout", "200", "--frames",
                       "--fault", "babble", "--fault-at", "3"},
                      10);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TIME_LT(took, 3.0);
  EXPECT_EQ(lines_starting(r.err, "cycle 1: broken at request 3 (line noise)").size(), 1u) << r.err;
  for (const std::string n : {"2", "3"}) {
    const auto s = lines_starting(r.err, "cycle " + n + ": broken at request 1 (line noise)");
    ASSERT_EQ(s.size(), 1u) << r.err;
    EXPECT_TIME_LE(cycle_seconds(s[0]), 0.2 + 0.2 + 0.1) << s[0];
  }
  EXPECT_TRUE(contains(r.err, "and the line never fell silent; request not sent")) << r.err;
  EXPECT_EQ(table_row(r.err, "indoor_bits_1"), (std::vector<long>{3, 1, 0, 0, 0, 2})) << r.err;
  EXPECT_EQ(table_row(r.err, "compressor_bits"), (std::vector<long>{1, 0, 0, 0, 0, 1})) << r.err;
}

// velmora-host run in the background, stderr to a file, to be stopped with SIGTERM.
class Stoppable {
 public:
  Stoppable(const std::vector<std::string>& args, const std::string& err_file)
      : err_file_(err_file) {
    std::vector<std::string> argv{VELMORA_HOST_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_argv;
    for (std::string& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    const std::vector<std::string> env = e2e::clean_environment();
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open("/dev/null", O_WRONLY);
      const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      execve(c_argv[0], c_argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Stoppable() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Sends SIGTERM and returns the seconds until the runner says it stopped (its waits are over;
  // the process then tears down), or -1 when it does not within 5 s. `err` gets its stderr.
  double stop(std::string& err) {
    kill(pid_, SIGTERM);
    const auto sent = std::chrono::steady_clock::now();
    double took = -1;
    for (int i = 0; i < 2500; ++i) {
      if (contains(e2e::read_file(err_file_), "velmora-host: stopped")) {
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    int status = 0;
    for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    err = e2e::read_file(err_file_);
    return took;
  }

 private:
  pid_t pid_ = -1;
  std::string err_file_;
};

// SIGTERM ends every wait of the runner within a fifth of a second: the reply timeout, the
// silence after a timeout, the gap, a babbling line, the interval, and the reopening of a lost
// port. Each stop is sent once the runner shows it is in that wait (a frame or a cycle's line,
// which come only once its stop handlers are in place), then a little into the wait.
TEST(HostileLine, AStopEndsEveryWaitWithinAFifthOfASecond) {
  struct Case {
    const char* wait;
    std::vector<std::string> args;
    std::string in_wait;  // what stderr shows once the wait has begun
    double signal_after_s;
  };
  const std::vector<Case> cases = {
      {"reply timeout", {"--timeout", "10000", "--fault", "no-reply", "--fault-at", "1"},
       "tx ", 0.3},
      {"silence after a timeout",
       {"--timeout", "2000", "--fault", "no-reply", "--fault-at", "1"}, "(no reply, timeout)", 0.3},
      {"gap", {"--gap", "10000"}, "rx ", 0.3},
      {"babble", {"--timeout", "10000", "--fault", "babble", "--fault-at", "1"}, "tx ", 0.3},
      {"interval", {"--interval", "30"}, "cycle 1: completed", 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    e2e::TempDir dir;
    std::vector<std::string> args = {"poll", "--interval", "0", "--frames"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Stoppable run(args, dir.file("err"));
    ASSERT_TRUE(wait_for_text(dir.file("err"), c.in_wait)) << e2e::read_file(dir.file("err"));
    std::this_thread::sleep_for(std::chrono::duration<double>(c.signal_after_s));
    std::string err;
    const double took = run.stop(err);
    EXPECT_GE(took, 0.0) << err;
    EXPECT_TIME_LT(took, 0.2) << err;
  }

  // A port that is gone: reopening is tried once per timeout, and the wait for the next try
  // ends with the stop too.
  e2e::TempDir dir;
  const std::string link = dir.file("unit");
  e2e::Simulator unit(link);
  ASSERT_TRUE(unit.ready());
  Stoppable run({"poll", "--port", link, "--timeout", "10000", "--interval", "0"}, dir.file("err"));
  ASSERT_TRUE(wait_for_text(dir.file("err"), "cycle 1: completed")) << e2e::read_file(dir.file("err"));
  unit.stop();
  ASSERT_TRUE(wait_for_text(dir.file("err"), "not back yet")) << e2e::read_file(dir.file("err"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string err;
  const double took = run.stop(err);
  EXPECT_GE(took, 0.0) << err;
  EXPECT_TIME_LT(took, 0.2) << err;
}
