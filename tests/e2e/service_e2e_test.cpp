// velmora-host serve as systemd runs it: readiness and the watchdog told on the notification
// socket, and stderr lines with their priorities when stderr is the journal's stream.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "process.h"
#include "tests/support/wait.h"

namespace {

using test_support::wait_until;

using Clock = std::chrono::steady_clock;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// velmora-host with an environment of the test's choosing, stdout and stderr into files that
// exist before it starts (their device and inode can be named to it).
class Service {
 public:
  Service(const std::vector<std::string>& args, const std::vector<std::string>& env,
          const std::string& out_file, const std::string& err_file)
      : out_file_(out_file), err_file_(err_file) {
    std::vector<std::string> argv{VELMORA_HOST_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    // What systemd hands a service comes only from the test, never from the tester's session.
    std::vector<std::string> environment;
    for (const std::string& entry : e2e::clean_environment(env)) {
      const std::string name = entry.substr(0, entry.find('='));
      bool asked = false;
      for (const std::string& e : env) asked = asked || e.compare(0, name.size() + 1, name + "=") == 0;
      if (asked || (name != "NOTIFY_SOCKET" && name != "WATCHDOG_USEC" && name != "WATCHDOG_PID" &&
                    name != "JOURNAL_STREAM"))
        environment.push_back(entry);
    }
    std::vector<char*> a, e;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (const std::string& s : environment) e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
      const int null_in = open("/dev/null", O_RDONLY);
      dup2(null_in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
    close(out);
    close(err);
  }
  ~Service() {
    if (pid_ > 0) stop(SIGKILL);
  }
  // Sends `signal` and waits up to 20 s for the end; the exit code, -1 when it had to be killed.
  int stop(int signal) {
    kill(pid_, signal);
    int status = 0;
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string out() const { return e2e::read_file(out_file_); }
  std::string err() const { return e2e::read_file(err_file_); }
  // The page's "ADDR:PORT" once it said where it serves; "" when it never did.
  std::string address() const { return e2e::served_address(err_file_); }

 private:
  pid_t pid_ = -1;
  std::string out_file_;
  std::string err_file_;
};

// The datagram socket systemd listens on for a service's notifications.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    close(fd_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // The next message, "" when none came within `limit`.
  std::string next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Cycles the page has seen of its first unit; -1 while it does not answer.
int cycles_seen(const std::string& address) {
  const std::string answer = e2e::http_get(address, "/api/units");
  const size_t body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return -1;
  const std::vector<Json::Value> docs = e2e::documents(answer.substr(body + 4));
  if (docs.size() != 1 || !docs[0]["units"].isArray() || docs[0]["units"].empty()) return -1;
  return docs[0]["units"][0]["cycles_completed"].asInt();
}

std::string stream_of(const std::string& file) {
  struct stat st {};
  stat(file.c_str(), &st);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

// READY=1 once the page answers, the watchdog fed at half its interval while the lines cycle,
// STOPPING=1 on SIGTERM.
TEST(ServiceEndToEnd, ReadyWhenThePageAnswersThenTheWatchdogIsFedUntilStopping) {
  e2e::TempDir dir;
  NotifySocket notify(dir.file("notify"));
  ASSERT_TRUE(notify.bound());
  Service serve({"serve", "--listen", "127.0.0.1:0", "--interval", "0.1"},
                {"NOTIFY_SOCKET=" + dir.file("notify"), "WATCHDOG_USEC=400000"},
                dir.file("out"), dir.file("err"));
  std::string ready;
  for (int i = 0; i < 40 && !contains(ready, "READY=1"); ++i)
    ready = notify.next(std::chrono::milliseconds(500));
  ASSERT_TRUE(contains(ready, "READY=1")) << ready << serve.err();
  // Told after the page listens: it answers at once, and the status names its address.
  const std::string address = serve.address();
  ASSERT_FALSE(address.empty()) << serve.err();
  EXPECT_GE(cycles_seen(address), 0) << serve.err();
  EXPECT_TRUE(contains(ready, "STATUS=serving http://" + address + "/")) << ready;

  // Pinged every 0.2 s: ten looked for within 2 s of waiting at most, nothing else in between.
  int pings = 0;
  for (const auto end = Clock::now() + std::chrono::seconds(10); pings < 10 && Clock::now() < end;) {
    const std::string message = notify.next(std::chrono::milliseconds(2000));
    ASSERT_EQ(message, "WATCHDOG=1") << serve.err();
    ++pings;
  }
  EXPECT_EQ(pings, 10);
  EXPECT_GT(cycles_seen(address), 0) << serve.err();

  std::string stopping;
  std::thread stopper([&] { EXPECT_EQ(serve.stop(SIGTERM), 0) << serve.err(); });
  for (int i = 0; i < 40 && stopping != "STOPPING=1"; ++i)
    stopping = notify.next(std::chrono::milliseconds(500));
  stopper.join();
  EXPECT_EQ(stopping, "STOPPING=1");
}

// stderr as the journal's stream: every line carries its priority and the per-cycle lines are
// gone (the plug-in's own lines from stdout, the cycle summaries from stderr); stderr that is not
// the stream JOURNAL_STREAM names keeps its lines as they were.
TEST(ServiceEndToEnd, UnderTheJournalStderrLinesCarryPrioritiesAndPerCycleLinesAreOff) {
  struct Case {
    const char* name;
    bool journal;
  };
  for (const Case c : {Case{"stderr is the journal's stream", true},
                       Case{"JOURNAL_STREAM names another file", false}}) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    const std::string err = dir.write("err", "");
    const std::string other = dir.write("other", "");
    const std::string stream = "JOURNAL_STREAM=" + stream_of(c.journal ? err : other);

    Service poll({"poll", "--cycles", "3", "--interval", "0.05"}, {stream}, dir.file("poll.out"),
                 err);
    // A run of three cycles ends by itself; SIGINT only if it did not within 20 s.
    wait_until([&] { return contains(poll.err(), "3 of 3"); }, 20);
    poll.stop(SIGINT);
    const std::string poll_err = poll.err();
    ASSERT_TRUE(contains(poll_err, "3 of 3")) << poll_err;
    if (c.journal) {
      for (const std::string& line : e2e::lines(poll_err))
        EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << line;
      EXPECT_FALSE(contains(poll_err, "cycle 1:")) << poll_err;
    } else {
      EXPECT_FALSE(contains(poll_err, "<6>")) << poll_err;
      EXPECT_TRUE(contains(poll_err, "\ncycle 1: completed") || poll_err.rfind("cycle 1: completed", 0) == 0)
          << poll_err;
    }

    // A fault is an error.
    const std::string bad_err = dir.write("bad.err", "");
    Service bad({"poll", "--site", dir.file("missing.json")},
                {"JOURNAL_STREAM=" + stream_of(c.journal ? bad_err : other)}, dir.file("bad.out"),
                bad_err);
    EXPECT_EQ(bad.stop(0), 2);  // signal 0: only waits for its end
    EXPECT_EQ(e2e::read_file(bad_err).rfind(c.journal ? "<3>velmora-host: " : "velmora-host: ", 0), 0u)
        << e2e::read_file(bad_err);

    // serve: the plug-in's lines are off, the start is information.
    const std::string serve_err = dir.write("serve.err", "");
    Service serve({"serve", "--listen", "127.0.0.1:0", "--interval", "0.05"},
                  {"JOURNAL_STREAM=" + stream_of(c.journal ? serve_err : other)},
                  dir.file("serve.out"), serve_err);
    const std::string address = serve.address();
    ASSERT_FALSE(address.empty()) << serve.err();
    int cycles = -1;
    EXPECT_TRUE(wait_until([&] { return (cycles = cycles_seen(address)) >= 3; })) << cycles;
    EXPECT_EQ(serve.stop(SIGTERM), 0) << serve.err();
    if (c.journal) {
      EXPECT_EQ(serve.out(), "");
      EXPECT_TRUE(contains(serve.err(), "<6>velmora-host: serving http://")) << serve.err();
      EXPECT_TRUE(contains(serve.err(), "<5>velmora-host: stopped")) << serve.err();
      for (const std::string& line : e2e::lines(serve.err()))
        EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << line;
    } else {
      EXPECT_TRUE(contains(serve.out(), "Velmora::DeviceIoControl 801")) << serve.out();
      EXPECT_TRUE(contains(serve.err(), "\nvelmora-host: serving http://") ||
                  serve.err().rfind("velmora-host: serving http://", 0) == 0)
          << serve.err();
    }
  }
}
