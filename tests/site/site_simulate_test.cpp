// velmora-host simulate --site: every simulated line of a site on its own pseudo-terminal, read
// and written by an independent Modbus master (Debian's mbpoll), one slave id at a time.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../e2e/process.h"
#include "tests/support/wait.h"

namespace {

bool have_mbpoll() { return access("/usr/bin/mbpoll", X_OK) == 0; }

// mbpoll's "[ADDR]: \tVALUE" lines for holding registers of one slave (addresses as on the wire).
std::string mbpoll(const std::string& pty, int slave, int first, int count,
                   const std::vector<std::string>& write = {}) {
  std::vector<std::string> argv{"mbpoll", "-m", "rtu", "-a", std::to_string(slave), "-b", "9600",
                                "-P", "none", "-0", "-1", "-o", "1", "-t", "4", "-r",
                                std::to_string(first)};
  if (write.empty()) {
    argv.insert(argv.end(), {"-c", std::to_string(count), pty});
  } else {
    argv.push_back(pty);
    argv.insert(argv.end(), write.begin(), write.end());
  }
  const auto r = e2e::run(argv, 10);
  std::string values;
  for (const std::string& line : e2e::lines(r.out))
    if (!line.empty() && line[0] == '[') values += line + "\n";
  return values;
}

}  // namespace

TEST(SiteSimulate, EachSlaveOfEachLineAnswersFromItsOwnImage) {
  if (!have_mbpoll()) GTEST_SKIP() << "mbpoll is not installed (bash scripts/install-deps)";
  e2e::TempDir dir;
  dir.write("a.json", R"({"registers": {"3501": 211, "8864": 1001}})");
  dir.write("b.json", R"({"registers": {"3501": 222, "8864": 1002}})");
  dir.write("c.json", R"({"registers": {"3501": 233, "8864": 1003}})");
  const std::string site = dir.write("site.json", R"({"name": "room", "lines": [
      {"units": [{"name": "crac-1", "slave": 1, "scenario": "a.json"},
                 {"name": "crac-2", "slave": 5, "scenario": "b.json"}]},
      {"port": "/dev/ttyUSB7", "units": [{"name": "real", "slave": 1}]},
      {"units": [{"name": "crac-3", "slave": 1, "scenario": "c.json"}]}]})");
  e2e::Background simulate({"simulate", "--site", site}, dir.file("out"), dir.file("err"));

  // The pseudo-terminal of each simulated line, from its line on stderr.
  const std::regex served(R"(velmora-host: line (\d+) \(([^)]*)\) on (/dev/pts/\d+))");
  std::map<std::string, std::pair<std::string, std::string>> lines;  // number: units, pty
  test_support::wait_until([&] {
    lines.clear();
    const std::string err = e2e::read_file(dir.file("err"));
    for (auto it = std::sregex_iterator(err.begin(), err.end(), served);
         it != std::sregex_iterator(); ++it)
      lines[(*it)[1]] = {(*it)[2], (*it)[3]};
    return lines.size() >= 2;
  });
  ASSERT_EQ(lines.size(), 2u) << e2e::read_file(dir.file("err"));
  EXPECT_EQ(lines["1"].first, "crac-1 slave 1, crac-2 slave 5");
  EXPECT_EQ(lines["2"].first, "crac-3 slave 1");
  const std::string one = lines["1"].second, two = lines["2"].second;
  EXPECT_NE(one, two);

  // Two slave ids on one line, each its own values; the same slave id on the other line, its own.
  EXPECT_EQ(mbpoll(one, 1, 3501, 1), "[3501]: \t211\n");
  EXPECT_EQ(mbpoll(one, 5, 3501, 1), "[3501]: \t222\n");
  EXPECT_EQ(mbpoll(one, 5, 8864, 1), "[8864]: \t1002\n");
  EXPECT_EQ(mbpoll(two, 1, 3501, 1), "[3501]: \t233\n");
  // No unit answers to a slave id the line does not serve.
  EXPECT_EQ(mbpoll(one, 2, 3501, 1), "");
  // A write lands in its own slave's image only.
  mbpoll(one, 5, 3501, 1, {"250"});
  EXPECT_EQ(mbpoll(one, 5, 3501, 1), "[3501]: \t250\n");
  EXPECT_EQ(mbpoll(one, 1, 3501, 1), "[3501]: \t211\n");
  EXPECT_EQ(mbpoll(two, 1, 3501, 1), "[3501]: \t233\n");

  const e2e::Result r = simulate.stop(SIGINT);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("velmora-host: lines[1] has the port /dev/ttyUSB7: not simulated"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("velmora-host: simulated line 1 served requests: crac-1 2, crac-2 4"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("velmora-host: simulated line 2 served requests: crac-3 2"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(SiteSimulate, FlagsTheSiteFileGivesAreRefused) {
  e2e::TempDir dir;
  const std::string site =
      dir.write("site.json", R"({"name": "s", "lines": [{"units": [{"name": "a"}]}]})");
  const std::string real = dir.write(
      "real.json", R"({"name": "s", "lines": [{"port": "/dev/ttyUSB0", "units": [{"name": "a"}]}]})");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"simulate", "--site", site, "--slave", "3"}, "--slave cannot go with simulate --site"},
      {{"simulate", "--site", site, "--scenario", "x.json"}, "cannot go with simulate --site"},
      {{"simulate", "--site", real}, "has no line without a port: nothing to simulate"},
  };
  for (const Case& c : cases) {
    const e2e::Result r = e2e::host(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.says;
    EXPECT_EQ(e2e::lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}
