// Faults of the unit, end to end: velmora-host against the simulated unit with a fault injected
// at each of the thirteen requests of a cycle in turn. A fault breaks only the cycle it hits; the
// cycles around it complete with the right document and one history record each.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "scenario.h"

using e2e::documents;
using e2e::host;
using e2e::lines_starting;
using e2e::without_time;

namespace {

constexpr int kRequestsPerCycle = 13;
constexpr size_t kRecordSize = 839;

// Short timeouts keep the run fast; a slow reply comes well after the timeout and well before
// the runner's wait for a silent line is over.
const std::vector<std::string> kLine = {"--timeout", "200", "--slow-ms", "330"};

// The stdout lines that tell what a cycle did: the trace of host calls and the plug-in's own
// lines, documents and the settings echo left out.
std::vector<std::string> cycle_lines(const std::string& out) {
  std::vector<std::string> kept;
  for (const std::string& l : e2e::lines(out)) {
    if (l.empty() || l[0] == '{' || l == "host: InitSetting" || l.rfind("InitSetting ", 0) == 0)
      continue;
    kept.push_back(l);
  }
  return kept;
}

struct Plan {
  std::string fault_at;                 // the --fault-at list
  std::vector<int> broken_at;           // per cycle: 0 completed, else the failing request
};

// A clean cycle first, then for each position 1..13 a cycle broken there followed by a clean
// one. The unit counts every request it is sent, so the fault for position p of a cycle that
// starts at request s is request s + p - 1.
Plan every_position() {
  Plan plan;
  long next = 1;
  auto clean = [&] {
    plan.broken_at.push_back(0);
    next += kRequestsPerCycle;
  };
  clean();
  for (int p = 1; p <= kRequestsPerCycle; ++p) {
    const long fault = next + p - 1;
    plan.fault_at += (plan.fault_at.empty() ? "" : ",") + std::to_string(fault);
    plan.broken_at.push_back(p);
    next += p;
    clean();
  }
  return plan;
}

struct FaultKind {
  const char* fault;    // --fault
  const char* reason;   // how the runner's summary names the failure
};

// Test names and failure messages show the fault by its name.
void PrintTo(const FaultKind& kind, std::ostream* os) { *os << kind.fault; }

class FaultAtEveryRequest : public ::testing::TestWithParam<FaultKind> {};

}  // namespace

TEST_P(FaultAtEveryRequest, BreaksOnlyTheCycleItHits) {
  const FaultKind kind = GetParam();
  e2e::TempDir dir;
  const std::string scenario = dir.write("scenario.json", e2e::kEveryBlockScenario);

  // One clean cycle of the same unit: what every completed cycle must print and show.
  std::vector<std::string> args{"poll", "--cycles", "1", "--interval", "0", "--json", "--trace",
                                "--scenario", scenario};
  args.insert(args.end(), kLine.begin(), kLine.end());
  const auto reference = host(args);
  ASSERT_EQ(reference.exit_code, 0) << reference.err;
  const std::vector<std::string> clean = cycle_lines(reference.out);
  ASSERT_EQ(lines_starting(reference.out, "host: modbus_read").size(), 13u);
  const auto reference_docs = documents(reference.out);
  ASSERT_EQ(reference_docs.size(), 1u);
  const Json::Value expected_document = without_time(reference_docs[0]);
  std::vector<std::string> requests = lines_starting(reference.out, "host: modbus_read");

  const Plan plan = every_position();
  const std::string history = dir.file("history.bin");
  args = {"poll", "--cycles", std::to_string(plan.broken_at.size()), "--interval", "0", "--json",
          "--trace", "--scenario", scenario, "--history", history, "--fault", kind.fault,
          "--fault-at", plan.fault_at};
  args.insert(args.end(), kLine.begin(), kLine.end());
  const auto r = host(args, 90);
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // stdout, cycle by cycle: a broken cycle made its requests up to the failing one, then the
  // host's error hook, and nothing else: no hand-over, no history, no document.
  std::vector<std::string> expected;
  size_t completed = 0;
  for (const int p : plan.broken_at) {
    if (p == 0) {
      expected.insert(expected.end(), clean.begin(), clean.end());
      ++completed;
    } else {
      expected.insert(expected.end(), requests.begin(), requests.begin() + p);
      expected.push_back("SPModbus get error");
    }
  }
  EXPECT_EQ(cycle_lines(r.out), expected);

  // stderr: each cycle's summary says what happened to it.
  const auto summaries = lines_starting(r.err, "cycle ");
  ASSERT_EQ(summaries.size(), plan.broken_at.size()) << r.err;
  for (size_t i = 0; i < summaries.size(); ++i) {
    const int p = plan.broken_at[i];
    const std::string head = "cycle " + std::to_string(i + 1) + ": ";
    const std::string want =
        p == 0 ? head + "completed, 13 requests, 0 errors, "
               : head + "broken at request " + std::to_string(p) + " (" + kind.reason + "), " +
                     std::to_string(p) + (p == 1 ? " request, 1 error, " : " requests, 1 error, ");
    EXPECT_EQ(summaries[i].compare(0, want.size(), want), 0) << summaries[i] << "\nwanted: " << want;
  }
  EXPECT_EQ(lines_starting(r.err, std::to_string(completed) + " of " +
                                      std::to_string(plan.broken_at.size()) + " cycles completed")
                .size(),
            1u)
      << r.err;

  // Every completed cycle's document is the clean cycle's, and so is every history record.
  const auto docs = documents(r.out);
  ASSERT_EQ(docs.size(), completed);
  for (size_t i = 0; i < docs.size(); ++i)
    EXPECT_EQ(without_time(docs[i]), expected_document) << "document " << i + 1;
  ASSERT_EQ(e2e::read_file(history).size(), completed * kRecordSize);
  const auto decoded = host({"decode", history});
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  const auto records = documents(decoded.out);
  ASSERT_EQ(records.size(), completed);
  for (size_t i = 0; i < records.size(); ++i)
    EXPECT_EQ(without_time(records[i]), expected_document) << "record " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultAtEveryRequest,
    ::testing::Values(FaultKind{"no-reply", "timeout"}, FaultKind{"bad-crc", "crc error"},
                      FaultKind{"exception", "exception response"},
                      FaultKind{"slow", "timeout"}),
    [](const ::testing::TestParamInfo<FaultKind>& info) {
      std::string name;
      for (const char* c = info.param.fault; *c != '\0'; ++c)
        if (*c != '-') name += *c;
      return name;
    });

// A write the unit does not answer leaves the status at -1; one it answers with another value
// leaves 3 (echo differs). Either way control fails. (An exception response, and code 320's
// pending status, are in control_e2e_test.cpp.)
TEST(ControlFaultsEndToEnd, AnUnconfirmedWriteLeavesItsStatusAndFails) {
  struct Case {
    std::vector<std::string> command;
    const char* fault;
    const char* status;
  };
  const std::vector<std::vector<std::string>> commands = {
      {"on"},
      {"off"},
      {"return-temp", "26"},
      {"return-humidity", "55"},
      {"signal", R"({"signal_id":"150800310010","SetValue":"24.5"})"},
      {"write", "3502", "190"},
      {"write-many", "3506", "330", "140"},
  };
  std::vector<Case> cases;
  for (const auto& c : commands) {
    cases.push_back({c, "no-reply", "status -1"});
    cases.push_back({c, "bad-crc", "status -1"});
    cases.push_back({c, "slow", "status -1"});
    cases.push_back({c, "wrong-echo", "status 3"});
  }
  // Code 320 says 1 while its write is pending; a wrong echo still settles it at 3.
  cases.push_back({{"switch", "140800280010"}, "wrong-echo", "status 3"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0] + " with " + c.fault);
    std::vector<std::string> args{"control", "--trace", "--fault", c.fault, "--fault-at", "1"};
    args.insert(args.end(), kLine.begin(), kLine.end());
    args.insert(args.end(), c.command.begin(), c.command.end());
    const auto r = host(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(lines_starting(r.out, "host: modbus_write").size(), 1u);
    EXPECT_EQ(lines_starting(r.out, "status "), std::vector<std::string>{c.status}) << r.out;
    const bool answered = std::string(c.fault) == "wrong-echo";
    EXPECT_EQ(lines_starting(r.out, "SPModbus get error").size(), answered ? 0u : 1u);
    EXPECT_NE(r.err.find(answered ? "did not confirm the write" : "did not answer the write"),
              std::string::npos)
        << r.err;
  }
}

// A wrong echo is a fault of writes only: reads hit by it are answered as usual.
TEST(ControlFaultsEndToEnd, AWrongEchoLeavesReadsAlone) {
  std::string every;
  for (int i = 1; i <= kRequestsPerCycle; ++i) every += (i > 1 ? "," : "") + std::to_string(i);
  const auto r = host({"poll", "--cycles", "1", "--json", "--fault", "wrong-echo", "--fault-at",
                       every});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_starting(r.err, "cycle 1: completed, 13 requests, 0 errors").size(), 1u) << r.err;
  EXPECT_EQ(documents(r.out).size(), 1u);
}

// A slow reply without --slow-ms comes late for its own request only: the runner waits it out,
// and the next cycle is clean. When no cycle completes, the last line blames the injected
// faults, not the line's settings.
TEST(PollFaultsEndToEnd, TheBuiltInUnitsFaultsBreakOnlyTheirCycleAndSaySo) {
  const auto slow = host({"poll", "--cycles", "2", "--timeout", "200", "--fault", "slow",
                          "--fault-at", "5", "--interval", "0"});
  ASSERT_EQ(slow.exit_code, 0) << slow.err;
  EXPECT_EQ(lines_starting(slow.err, "cycle 1: broken at request 5 (timeout)").size(), 1u)
      << slow.err;
  EXPECT_EQ(lines_starting(slow.err, "cycle 2: completed, 13 requests, 0 errors").size(), 1u)
      << slow.err;

  const auto none = host({"poll", "--cycles", "2", "--timeout", "100", "--interval", "0",
                          "--fault", "no-reply", "--fault-at", "1,2"});
  EXPECT_EQ(none.exit_code, 1) << none.err;
  const auto err = e2e::lines(none.err);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "velmora-host: no cycle completed: the built-in unit injected these "
                        "faults as asked (--fault no-reply --fault-at 1,2); drop --fault to "
                        "poll it cleanly");
}
