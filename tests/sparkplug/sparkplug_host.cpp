/*
 * Drives the outside tools of a Sparkplug host, mosquitto_sub, mosquitto_pub and node, as child
 * processes that hand their data over in files. A Capture keeps a subscriber running that appends
 * each message to a text file, and decode() later runs node over that file and turns its JSON
 * lines into Decoded values. In the other direction a payload is written to a file first and
 * mosquitto_pub sends it. A test waits for ready() before it publishes what it wants captured,
 * since the constructor returns before the subscription stands.
 */
#include "tests/sparkplug/sparkplug_host.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/wait.h"
#include "tools/common/parse.h"

namespace sparkplug_test {

namespace {

using Clock = std::chrono::steady_clock;

// Gives the parent the child's pid, or -1 when fork fails; the caller has to reap it with waitpid.
// The child's output goes to `out` and its errors to `out`.err, both emptied first.
pid_t spawn_to(const std::vector<std::string>& argv, const std::string& out) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The setting outlives execvp, so a subscriber is ended with the test even when the test dies
  // before stop() runs.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int e = open((out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int in = open("/dev/null", O_RDONLY);
  dup2(in, 0);
  dup2(o, 1);
  dup2(e, 2);
  execvp(args[0], args.data());
  // Reached only when execvp fails. _exit skips the exit handlers and the stdio buffers inherited
  // from the test, and 127 reaches decode() as a failed run.
  _exit(127);
}

bool on_path(const char* program) {
  return mqtt_test::run({"sh", "-c", std::string("command -v ") + program}).exit_code == 0;
}

}  // namespace

// The lock file makes parallel test processes take turns. The check for package.json runs inside
// the lock, so a process that waited finds the finished install and skips npm ci.
std::string decoder_dir(std::string& why) {
  const std::string dir = VELMORA_SPARKPLUG_DECODER;
  if (!on_path("node") || !on_path("npm")) {
    why = "node and npm are needed for the independent decoder (scripts/install-deps broker)";
    return "";
  }
  // One install for every test process, from the lock file and npm's cache when it has them.
  const mqtt_test::Run r = mqtt_test::run(
      {"sh", "-c",
       "cd '" + dir + "' && flock .install.lock sh -c 'test -f node_modules/sparkplug-payload/"
       "package.json || npm ci --prefer-offline --no-audit --no-fund --loglevel=error'"},
      600);
  if (r.exit_code != 0) {
    why = "npm ci in " + dir + " failed: " + r.output;
    return "";
  }
  return dir;
}

// The format gives one line per message, with the payload in hex, so a newline byte in a payload
// cannot split a line and count() stays right.
Capture::Capture(const TempDir& dir, const Broker& broker, const std::string& name)
    : broker_(broker), file_(dir.file(name)) {
  std::vector<std::string> argv = {"mosquitto_sub"};
  for (const std::string& a : broker.client_args()) argv.push_back(a);
  argv.insert(argv.end(), {"-q", "1", "-t", "spBv1.0/#", "-F", "%t %x"});
  pid_ = spawn_to(argv, file_);
}

Capture::~Capture() { stop(); }

// May be called twice, as the destructor calls it again: pid_ is -1 after the first time. The
// guard also matters after a failed fork, because kill with -1 would signal every process it may
// reach.
void Capture::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

size_t Capture::count() const {
  size_t n = 0;
  for (char c : test_support::read_file(file_))
    if (c == '\n') ++n;
  return n;
}

// Publishes a new probe about every 0.3 s, as one sent before the subscription stands can be
// missed. The probes that arrive stay in the file, so count() includes them.
bool Capture::ready(double timeout_s) const {
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (Clock::now() < deadline) {
    mqtt_test::publish(broker_, "spBv1.0/probe", "probe");
    if (test_support::wait_until(
            [&] { return test_support::read_file(file_).find("spBv1.0/probe ") != std::string::npos; },
            0.3))
      return true;
  }
  return false;
}

Json::Value Decoded::metric(const std::string& name) const {
  for (const Json::Value& m : json["metrics"])
    if (m["name"].asString() == name) return m;
  return Json::Value();
}

// A failed decoder run or an unreadable line is recorded as a test failure but does not stop the
// loop: the lines that do parse are still returned.
std::vector<Decoded> decode(const std::string& decoder, const std::string& capture_file) {
  const TempDir scratch("velmora-decode");
  const std::string out = scratch.file("decoded.jsonl");
  const pid_t pid = spawn_to({"node", decoder + "/decode.mjs", capture_file}, out);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << test_support::read_file(out + ".err");
  std::vector<Decoded> messages;
  const std::string text = test_support::read_file(out);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without its newline is still taken.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    Decoded d;
    std::string error;
    if (!tools::parse_json(line, d.json, error)) {
      ADD_FAILURE() << error << ": " << line.substr(0, 200);
      continue;
    }
    d.topic = d.json["topic"].asString();
    d.type = d.json["type"].asString();
    d.device = d.json["device"].asString();
    messages.push_back(std::move(d));
  }
  return messages;
}

// False when either step fails. A failed encoding also fails the test here, while a failed
// mosquitto_pub shows only in the result.
bool publish_encoded(const std::string& decoder, const Broker& broker, const TempDir& dir,
                     const std::string& topic, const std::string& payload_json) {
  // Counts calls so that each gets a file of its own.
  static int serial = 0;
  const std::string file = dir.file("command" + std::to_string(++serial) + ".bin");
  const mqtt_test::Run r =
      mqtt_test::run({"node", decoder + "/encode.mjs", payload_json, file}, 30);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  if (r.exit_code != 0) return false;
  std::vector<std::string> argv = {"mosquitto_pub"};
  for (const std::string& a : broker.client_args()) argv.push_back(a);
  argv.insert(argv.end(), {"-q", "1", "-t", topic, "-f", file});
  return mqtt_test::run(argv).exit_code == 0;
}

// The bytes travel in a file because a command-line argument would end at the first zero byte.
bool publish_bytes(const Broker& broker, const TempDir& dir, const std::string& topic,
                   const std::string& bytes) {
  static int serial = 0;
  const std::string file = dir.write("raw" + std::to_string(++serial) + ".bin", bytes);
  std::vector<std::string> argv = {"mosquitto_pub"};
  for (const std::string& a : broker.client_args()) argv.push_back(a);
  argv.insert(argv.end(), {"-q", "1", "-t", topic, "-f", file});
  return mqtt_test::run(argv).exit_code == 0;
}

}  // namespace sparkplug_test
