// Every velmora-host example of the README, run as written (through bash, by its bare name, with
// the PATH a reader has: a stock one and the README's own `export PATH=` line) against the
// built-in unit simulator. Examples that need a real unit on /dev/ttyUSB0 are left out; the
// README marks them. Those that serve a page are asked for it.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "tests/support/wait.h"

namespace {

using test_support::wait_until;

struct Example {
  int line;
  std::string command;
};

// A line without the comment after "  # ".
std::string without_comment(std::string text) {
  const size_t comment = text.find("  #");
  if (comment != std::string::npos) text.erase(comment);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The command of an example line: the comment left out, the README's /tmp/unit moved into the
// test's directory.
std::string as_run(std::string text) {
  text = without_comment(text);
  for (size_t at; (at = text.find("/tmp/unit")) != std::string::npos;)
    text.replace(at, 9, "$PWD/unit");
  // The page on a free port: 8080 may be taken by whatever else runs beside the tests.
  if (text.find(" serve") != std::string::npos && text.find("--listen") == std::string::npos)
    text += " --listen 127.0.0.1:0";
  return text;
}

// The line of the README's first commands that puts build/ on the PATH.
std::string path_line_of(const std::string& readme) {
  std::istringstream in(readme);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("export PATH=", 0) == 0) return without_comment(line);
  return "";
}

// The examples: lines of ```sh blocks and `inline code` that run velmora-host.
std::vector<Example> examples_of(const std::string& readme) {
  std::vector<Example> out;
  std::istringstream in(readme);
  bool in_sh = false;
  int number = 0;
  const std::regex inline_code("`((build/)?velmora-host [^`\\[]+)`");
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      in_sh = !in_sh && line == "```sh";
      continue;
    }
    if (in_sh) {
      if (line.rfind("build/velmora-host ", 0) == 0 || line.rfind("velmora-host ", 0) == 0)
        out.push_back({number, as_run(line)});
      continue;
    }
    for (std::sregex_iterator m(line.begin(), line.end(), inline_code), end; m != end; ++m)
      out.push_back({number, as_run((*m)[1])});
  }
  return out;
}

// A command that serves until stopped: simulate, or anything sent to the background with "&".
class Serving {
 public:
  // Runs `command` after `prelude` in `dir`, its stderr kept in `err_file`.
  Serving(const std::string& dir, const std::string& prelude, std::string command,
          const std::vector<std::string>& env, const std::string& err_file) {
    if (!command.empty() && command.back() == '&') command.pop_back();
    const std::string script = "cd '" + dir + "' && " + prelude + " && exec " + command +
                               " >/dev/null 2>'" + err_file + "'";
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execle("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr), envp.data());
      _exit(127);
    }
  }
  // A test that ends early leaves nothing running.
  ~Serving() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Ctrl-C, as a person stops it; its exit code.
  int stop() {
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The address a serve command printed on stderr ("serving http://127.0.0.1:PORT/"), waited for
// while it runs.
std::string served_address(const std::string& err_file, Serving& serving) {
  return e2e::served_address(err_file, "serving http://", [&serving] { return serving.running(); });
}

}  // namespace

TEST(ReadmeEndToEnd, EveryExampleRunsAsWritten) {
  std::ifstream file(VELMORA_README);
  ASSERT_TRUE(file) << VELMORA_README;
  std::stringstream text;
  text << file.rdbuf();
  const std::vector<Example> examples = examples_of(text.str());
  ASSERT_GE(examples.size(), 8u);

  // The PATH a reader has after the first commands: a stock one, then the README's own line.
  const std::string path_line = path_line_of(text.str());
  ASSERT_FALSE(path_line.empty()) << "the README's first commands put build/ on the PATH";
  const std::vector<std::string> env =
      e2e::clean_environment({"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"});

  // The directory a reader runs them from: the checkout's build/ and the files the examples
  // name.
  e2e::TempDir dir;
  const std::string host_bin = VELMORA_HOST_BIN;
  ASSERT_EQ(symlink(host_bin.substr(0, host_bin.rfind('/')).c_str(), dir.file("build").c_str()), 0);
  dir.write("my.json", R"({"registers": {"3501": 260}})");
  // The README's example site, from the checkout beside it.
  const std::string readme = VELMORA_README;
  const std::string example_site = readme.substr(0, readme.rfind('/')) + "/examples";
  ASSERT_EQ(symlink(example_site.c_str(), dir.file("examples").c_str()), 0);
  ASSERT_EQ(e2e::host({"poll", "--cycles", "2", "--interval", "0", "--history",
                       dir.file("unit1.bin")}).exit_code, 0);

  std::vector<std::unique_ptr<Serving>> serving;
  size_t ran = 0;
  for (const Example& e : examples) {
    SCOPED_TRACE("README.md:" + std::to_string(e.line) + ": " + e.command);
    if (e.command.find("/dev/ttyUSB") != std::string::npos) continue;  // a real unit
    // A broker of the reader's own: the MQTT tests run these against one they start.
    if (e.command.find("--mqtt") != std::string::npos) continue;
    ++ran;
    const bool serves = e.command.back() == '&' || e.command.find(" simulate ") != std::string::npos ||
                        e.command.find(" serve") != std::string::npos;
    if (serves) {
      const std::string err_file = dir.file("serving-" + std::to_string(serving.size()) + ".err");
      serving.push_back(std::make_unique<Serving>(dir.path, path_line, e.command, env, err_file));
      Serving& s = *serving.back();
      if (e.command.find(" serve") != std::string::npos) {
        // Working means its page answers.
        const std::string address = served_address(err_file, s);
        ASSERT_FALSE(address.empty()) << e2e::read_file(err_file);
        const std::string page = e2e::http_get(address, "/");
        EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 200);
        EXPECT_NE(page.find("<html"), std::string::npos) << page.substr(0, 200);
        const std::string units = e2e::http_get(address, "/api/units");
        EXPECT_EQ(units.rfind("HTTP/1.1 200", 0), 0u) << units.substr(0, 200);
        continue;
      }
      // A simulator has started when it says what it serves (and its link, if any, is there).
      const bool linked = e.command.find("--link $PWD/unit") != std::string::npos;
      const auto started = [&] {
        return e2e::read_file(err_file).find("Ctrl-C stops it") != std::string::npos &&
               (!linked || exists(dir.file("unit")));
      };
      wait_until([&] { return !s.running() || started(); });
      EXPECT_TRUE(started()) << e2e::read_file(err_file);
      EXPECT_TRUE(s.running()) << e2e::read_file(err_file);
      continue;
    }
    const auto r = e2e::run({"/bin/bash", "-o", "pipefail", "-c",
                             "cd '" + dir.path + "' && " + path_line + " && " + e.command},
                            60, env);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  for (auto& s : serving) EXPECT_EQ(s->stop(), 0);
  EXPECT_GE(ran, 6u);
}
