// Every velmora-host example of the README, run as written (through bash, from a directory that
// has build/velmora-host) against the built-in unit simulator. Examples that need a real unit on
// /dev/ttyUSB0 are left out; the README marks them.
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

namespace {

struct Example {
  int line;
  std::string command;
};

// The command of an example line: the comment after "  # " left out, "velmora-host" given its
// place in the build directory, the README's /tmp/unit moved into the test's directory.
std::string as_run(std::string text) {
  const size_t comment = text.find("  #");
  if (comment != std::string::npos) text.erase(comment);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.rfind("velmora-host ", 0) == 0) text = "build/" + text;
  for (size_t at; (at = text.find("/tmp/unit")) != std::string::npos;)
    text.replace(at, 9, "$PWD/unit");
  // The page on a free port: 8080 may be taken by whatever else runs beside the tests.
  if (text.find(" serve") != std::string::npos && text.find("--listen") == std::string::npos)
    text += " --listen 127.0.0.1:0";
  return text;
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
  Serving(const std::string& dir, std::string command) {
    if (!command.empty() && command.back() == '&') command.pop_back();
    const std::string script = "cd '" + dir + "' && exec " + command + " >/dev/null 2>&1";
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Ctrl-C, as a person stops it; its exit code.
  int stop() {
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

TEST(ReadmeEndToEnd, EveryExampleRunsAsWritten) {
  std::ifstream file(VELMORA_README);
  ASSERT_TRUE(file) << VELMORA_README;
  std::stringstream text;
  text << file.rdbuf();
  const std::vector<Example> examples = examples_of(text.str());
  ASSERT_GE(examples.size(), 8u);

  // The directory a reader runs them from: build/velmora-host, the files the examples name.
  e2e::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("build").c_str(), 0755), 0);
  ASSERT_EQ(symlink(VELMORA_HOST_BIN, dir.file("build/velmora-host").c_str()), 0);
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
      serving.push_back(std::make_unique<Serving>(dir.path, e.command));
      // It has started when its link is there (or, without --link, when it is still running).
      const bool linked = e.command.find("--link $PWD/unit") != std::string::npos;
      for (int i = 0; i < 200 && linked && !exists(dir.file("unit")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!linked) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(serving.back()->running());
      continue;
    }
    const auto r = e2e::run({"/bin/bash", "-o", "pipefail", "-c",
                             "cd '" + dir.path + "' && " + e.command}, 60);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  for (auto& s : serving) EXPECT_EQ(s->stop(), 0);
  EXPECT_GE(ran, 6u);
}
