// velmora-host serve's terminal: the address ends its start, and the plug-in's own lines go to a
// log (or to stdout when asked, or when stdout is already a file or a pipe).
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "process.h"
#include "tests/support/wait.h"

namespace {

using test_support::wait_for_text;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

const char kPluginLine[] = "Velmora::DeviceIoControl 801\n";

}  // namespace

// Where the plug-in's lines go, by option; stderr never carries them, and its start ends with
// the address.
TEST(ServeEndToEnd, ThePlugInsLinesGoToTheLogOrToStdoutWhenAsked) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool on_stdout;
  };
  const std::vector<Case> cases = {
      {"--log FILE", {"--log", "LOG"}, false},
      {"--verbose", {"--verbose"}, true},
      {"stdout redirected to a file", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    const std::string log = dir.file("plugin.log");
    std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:0", "--interval", "0.2"};
    for (const std::string& o : c.options) args.push_back(o == "LOG" ? log : o);
    e2e::Background serve(args, dir.file("out"), dir.file("err"));
    const std::string kept = c.on_stdout ? dir.file("out") : log;
    ASSERT_TRUE(wait_for_text(kept, kPluginLine)) << e2e::read_file(dir.file("err"));
    const e2e::Result r = serve.stop(SIGINT);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "rvSize")) << r.err;
    EXPECT_FALSE(contains(r.err, "DeviceIoControl")) << r.err;
    if (!c.on_stdout) {
      EXPECT_EQ(r.out, "");
    }
    // Its start: the address is the last line before the run's own events.
    const auto err_lines = e2e::lines(r.err);
    size_t address = 0;
    while (address < err_lines.size() && !contains(err_lines[address], "serving http://"))
      ++address;
    ASSERT_LT(address, err_lines.size()) << r.err;
    for (size_t i = 0; i < address; ++i)
      EXPECT_EQ(err_lines[i].rfind("velmora-host: ", 0), 0u) << err_lines[i];
  }
}

// On a terminal and without --verbose, the lines go to velmora-serve.log in the current
// directory, said once; the terminal gets none of them.
TEST(ServeEndToEnd, OnATerminalThePlugInsLinesGoToVelmoraServeLog) {
  e2e::TempDir dir;
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string err_file = dir.file("err");
  const std::vector<std::string> clean = e2e::clean_environment();
  std::vector<char*> envp;
  for (const std::string& e : clean) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path.c_str()) != 0) _exit(127);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(slave, 1);
    dup2(err, 2);
    execle(VELMORA_HOST_BIN, VELMORA_HOST_BIN, "serve", "--listen", "127.0.0.1:0", "--interval",
           "0.2", static_cast<char*>(nullptr), envp.data());
    _exit(127);
  }
  close(slave);
  const std::string log = dir.file("velmora-serve.log");
  const bool logged = wait_for_text(log, kPluginLine);
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  // What reached the terminal.
  fcntl(master, F_SETFL, O_NONBLOCK);
  std::string terminal;
  char buffer[4096];
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) terminal.append(buffer, n);
  close(master);
  const std::string err = e2e::read_file(err_file);
  ASSERT_TRUE(logged) << err;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  EXPECT_EQ(terminal, "");
  EXPECT_TRUE(contains(err, "the plug-in's own lines go to velmora-serve.log")) << err;
  EXPECT_FALSE(contains(err, "rvSize")) << err;
}

// The API's values are rounded to their precision, as the page shows them: a return-air
// temperature of 18.2 is 18.2, not the float's 18.2000007629395.
TEST(ServeEndToEnd, ApiValuesAreRoundedToTheirPrecision) {
  e2e::TempDir dir;
  // Set-points and readings in tenths that no float holds exactly.
  const std::string scenario = dir.write("tenths.json", R"({"registers": {"3501": 182, "3505": 473}})");
  e2e::Background serve({"serve", "--listen", "127.0.0.1:0", "--interval", "0.2", "--scenario",
                         scenario},
                        dir.file("out"), dir.file("err"));
  ASSERT_TRUE(wait_for_text(dir.file("out"), kPluginLine)) << e2e::read_file(dir.file("err"));
  const std::string address = e2e::address_in(e2e::read_file(dir.file("err")));
  ASSERT_FALSE(address.empty()) << e2e::read_file(dir.file("err"));
  // The page has the unit's values once its first cycle reached it.
  std::string answer;
  for (int i = 0; i < 400; ++i) {
    answer = e2e::http_get(address, "/api/units");
    if (answer.find("\"cycles_completed\":0") == std::string::npos &&
        answer.find("\"cycles_completed\"") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const size_t body = answer.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << answer;
  const std::vector<Json::Value> docs = e2e::documents(answer.substr(body + 4));
  ASSERT_EQ(docs.size(), 1u) << answer;
  const Json::Value& units = docs[0]["units"];
  ASSERT_TRUE(units.isArray() && units.size() == 1) << answer;
  const Json::Value& key = units[0]["key"];
  int checked = 0;
  for (const std::string& name : key.getMemberNames()) {
    const Json::Value& entry = key[name];
    if (!entry["value"].isNumeric()) continue;
    const double value = entry["value"].asDouble();
    const int divisor = entry["divisor"].asInt();
    // Exactly a whole number of steps of 1/divisor, as the writer prints it.
    EXPECT_DOUBLE_EQ(value, std::round(value * divisor) / divisor) << name;
    ++checked;
  }
  EXPECT_GE(checked, 4) << answer;
  // The text itself: no float's tail.
  EXPECT_EQ(answer.find("18.2000"), std::string::npos) << answer;
  EXPECT_NE(answer.find("18.2"), std::string::npos) << answer;
  EXPECT_EQ(serve.stop(SIGINT).exit_code, 0);
}
