/*
 * Starts child programs with fork and exec, collects their output and exit codes, and picks facts
 * out of the text they print. Launching goes through spawn: run reads two pipes until both close,
 * Simulator holds a stderr pipe that stop drains once the child has ended, and Background sends
 * both streams to files and reads them back at the end. The text helpers build on each other, so
 * served_address can reread a stderr file until address_in finds an address, which http_get then
 * connects to.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include "tests/support/wait.h"

namespace e2e {

std::vector<std::string> clean_environment(const std::vector<std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("VELMORA_", 0) == 0) continue;
    bool replaced = false;
    // Compares names up to and including '=', so "PATH=/x" (five characters compared) replaces
    // PATH but not PATHS. Each entry of `set` therefore needs its '='.
    for (const std::string& s : set)
      replaced = replaced || entry.compare(0, s.find('=') + 1, s, 0, s.find('=') + 1) == 0;
    if (!replaced) env.push_back(entry);
  }
  // Added after the filter, so a VELMORA_ variable named in `set` does reach the program.
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

namespace {

// Returns the child's pid, which the caller must wait for, or -1 when fork fails. The pointer
// arrays borrow from argv and env and are built before the fork, leaving the child only a few
// system calls before exec.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd,
            const std::vector<std::string>& env = clean_environment()) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // An empty stdin gives a program that reads input end of file at once, not the tester's
    // terminal.
    const int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    // dup2 clears close-on-exec on the copy, so 1 and 2 survive exec while the caller's O_CLOEXEC
    // originals close.
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // A bare name such as mbpoll is searched in this process's PATH, not the one in `env`.
    execvpe(args[0], args.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers inherited from the test process; 127 is the
    // shell's code for a command that could not be run.
    _exit(127);
  }
  return pid;
}

// Follows the shell's convention: a child killed by SIGKILL (9) gives 137.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result run(const std::vector<std::string>& argv, double timeout_s,
           const std::vector<std::string>& env) {
  Result result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  const pid_t pid = spawn(argv, out_pipe[1], err_pipe[1], env);
  // The parent's write ends must go, or the reads below would never see end of file and each run
  // would last until its deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  // Both pipes are read together, as a child blocked on a full stderr pipe would never finish its
  // stdout.
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted poll goes back to the deadline check.
    if (::poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a closed writer may show only as POLLHUP, and the read
      // returning 0 is what retires the pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = exit_code_of(status);
  return result;
}

Result host(const std::vector<std::string>& args, double timeout_s) {
  std::vector<std::string> argv{VELMORA_HOST_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, timeout_s);
}

Simulator::Simulator(const std::string& link, const std::vector<std::string>& options) {
  std::vector<std::string> argv{VELMORA_HOST_BIN, "simulate", "--link", link};
  argv.insert(argv.end(), options.begin(), options.end());
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return;
  const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = spawn(argv, null_out, err_pipe[1]);
  close(null_out);
  close(err_pipe[1]);
  err_fd_ = err_pipe[0];
  struct stat st {};
  for (int i = 0; i < 200 && !ready_; ++i) {  // up to 10 s on a loaded machine
    // lstat looks at the link itself, without following it to its target.
    ready_ = lstat(link.c_str(), &st) == 0;
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A second call, such as the destructor's after a test's own, signals nothing and returns the same
// text.
std::string Simulator::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    char buffer[4096];
    // What the child wrote stays in the pipe after its exit; with no writer left, the loop ends at
    // 0.
    ssize_t n;
    while ((n = read(err_fd_, buffer, sizeof buffer)) > 0) err_.append(buffer, static_cast<size_t>(n));
    close(err_fd_);
  }
  return err_;
}

Simulator::~Simulator() { stop(); }

Background::Background(const std::vector<std::string>& args, const std::string& out_file,
                       const std::string& err_file)
    : out_file_(out_file), err_file_(err_file) {
  std::vector<std::string> argv{VELMORA_HOST_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = spawn(argv, out, err);
  close(out);
  close(err);
}

Result Background::stop(int signal, double timeout_s) {
  Result result;
  if (pid_ <= 0) return result;
  kill(pid_, signal);
  int status = 0;
  // WNOHANG gives 0 while the child still runs and its pid once reaped, which also fills in
  // status.
  for (int waited = 0; waitpid(pid_, &status, WNOHANG) == 0; waited += 10) {
    if (waited > timeout_s * 1000) {
      result.timed_out = true;
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Keeps the destructor from signalling a pid the system may have reused.
  pid_ = -1;
  result.exit_code = exit_code_of(status);
  result.out = read_file(out_file_);
  result.err = read_file(err_file_);
  return result;
}

Background::~Background() {
  if (pid_ > 0) stop(SIGKILL);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : lines(text))
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  return out;
}

// Lines that fail to parse are left out, so callers notice them by the count.
std::vector<Json::Value> documents(const std::string& out) {
  std::vector<Json::Value> docs;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (const std::string& l : lines(out)) {
    if (l.empty() || l[0] != '{') continue;
    Json::Value v;
    std::string error;
    if (reader->parse(l.data(), l.data() + l.size(), &v, &error)) docs.push_back(v);
  }
  return docs;
}

std::string address_in(const std::string& text, const std::string& mark) {
  const size_t at = text.find(mark);
  if (at == std::string::npos) return "";
  const size_t from = at + mark.size();
  // Whole once its line is: the path's '/', a blank or the line's end follows it.
  const size_t end = text.find_first_of("/ \t\n", from);
  return end == std::string::npos ? "" : text.substr(from, end - from);
}

int port_of(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  return std::atoi(address.c_str() + colon + 1);
}

std::string served_address(const std::string& err_file, const std::string& mark,
                           const std::function<bool()>& alive) {
  std::string address;
  // Ends early when `alive` turns false, so a server that died at startup does not cost the whole
  // wait.
  test_support::wait_until([&] {
    address = address_in(read_file(err_file), mark);
    return !address.empty() || (alive && !alive());
  });
  return address;
}

// The status line and body of GET `path` from a loopback address "127.0.0.1:PORT".
std::string http_get(const std::string& address, const std::string& path) {
  const size_t colon = address.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr) != 1) return "";
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // Limits each recv to 10 s, so a silent server cannot hang the test.
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a SIGPIPE that
    // would end the test process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[65536];
      // "Connection: close" asks the server to hang up after answering, so recv returning 0 marks
      // the end without parsing a length.
      for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

}  // namespace e2e
