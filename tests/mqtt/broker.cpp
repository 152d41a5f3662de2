#include "tests/mqtt/broker.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <algorithm>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace mqtt_test {

namespace {

using Clock = std::chrono::steady_clock;

const char* kMosquitto = "/usr/sbin/mosquitto";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  // Everything the child needs is made before fork: the test process has other threads (the
  // MQTT client's), and a child of a threaded process may not allocate.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const bool same = err == out;
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test killed midway takes its broker with it
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int e = same ? o : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int in = open("/dev/null", O_RDONLY);
  dup2(in, 0);
  dup2(o, 1);
  dup2(e, 2);
  execvp(args[0], args.data());
  _exit(127);
}

// Ends a child: SIGTERM, then SIGKILL if it lingers.
void end(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid = -1;
}

// A socket bound to `port` on the IPv4 or IPv6 loopback, not listening (a connection to it is
// refused as to no one); -1 when the port is taken there (or IPv6 is not on this machine).
int bind_loopback(int port, bool v6) {
  const int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int ok = -1;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (ok != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool ipv6_loopback() {
  const int s = bind_loopback(0, true);
  if (s < 0) return false;
  close(s);
  return true;
}

// The lowest port the system hands out on its own (to clients' ends and to port 0 binds).
int ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  in >> low;
  return low;
}

bool accepts(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

std::vector<Message> parse(const std::string& text) {
  // Each message: topic TAB retained TAB length TAB payload NEWLINE.
  std::vector<Message> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t t1 = text.find('\t', at);
    if (t1 == std::string::npos) break;
    const size_t t2 = text.find('\t', t1 + 1);
    if (t2 == std::string::npos) break;
    const size_t t3 = text.find('\t', t2 + 1);
    if (t3 == std::string::npos) break;
    const size_t length = std::strtoul(text.substr(t2 + 1, t3 - t2 - 1).c_str(), nullptr, 10);
    if (t3 + 1 + length + 1 > text.size()) break;
    Message m;
    m.topic = text.substr(at, t1 - at);
    m.retained = text.substr(t1 + 1, t2 - t1 - 1) == "1";
    m.payload = text.substr(t3 + 1, length);
    out.push_back(std::move(m));
    at = t3 + 1 + length + 1;
  }
  return out;
}

std::vector<std::string> sub_args(const Broker& broker, const std::string& topic) {
  std::vector<std::string> argv = {"mosquitto_sub"};
  for (const std::string& a : broker.client_args()) argv.push_back(a);
  for (const std::string& a : {std::string("-q"), std::string("1"), std::string("-t"), topic,
                               std::string("-F"), std::string("%t\t%r\t%l\t%p")})
    argv.push_back(a);
  return argv;
}

}  // namespace

TempDir::TempDir() {
  char tmpl[] = "/tmp/velmora-mqtt-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() { run({"rm", "-rf", path}); }

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream(file(name), std::ios::binary) << content;
  return file(name);
}

Run run(const std::vector<std::string>& argv, double timeout_s) {
  char tmpl[] = "/tmp/velmora-mqtt-run-XXXXXX";
  const int fd = mkstemp(tmpl);
  close(fd);
  pid_t pid = spawn(argv, tmpl, tmpl);
  Run r;
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  int status = 0;
  while (true) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() > deadline) {
      end(pid);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.output = slurp(tmpl);
  unlink(tmpl);
  return r;
}

Broker::Broker(const TempDir& dir, BrokerOptions options) : dir_(dir), options_(std::move(options)) {
  hold_port();
  if (!options_.user.empty()) {
    run({"mosquitto_passwd", "-b", "-c", dir_.file("passwd"), options_.user, options_.password});
  }
  if (options_.tls) {
    // A throw-away authority and a certificate for localhost signed by it; and another pair, for
    // a broker that presents a certificate its clients' authority did not sign.
    const std::string d = dir_.path + "/";
    dir_.write("san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    for (const std::string p : {"", "other-"}) {
      run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-keyout", d + p + "ca.key", "-out", d + p + "ca.crt", "-days", "2", "-subj",
           "/CN=velmora test authority " + p});
      run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", d + p + "server.key", "-out", d + p + "server.csr", "-subj", "/CN=localhost"});
      run({"openssl", "x509", "-req", "-in", d + p + "server.csr", "-CA", d + p + "ca.crt",
           "-CAkey", d + p + "ca.key", "-CAcreateserial", "-out", d + p + "server.crt", "-days",
           "2", "-extfile", d + "san.ext"});
    }
  }
  write_conf(false);
}

void Broker::present_other_certificate(bool other) { write_conf(other); }

void Broker::write_conf(bool other) {
  const std::string p = other ? "other-" : "";
  std::ostringstream conf;
  if (geteuid() == 0) conf << "user root\n";  // keep reading this test's private directory
  if (options_.user.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    conf << "allow_anonymous false\npassword_file " << dir_.file("passwd") << "\n";
  }
  // Where a client looks for `localhost`: a stock /etc/hosts gives ::1 first, then 127.0.0.1.
  for (const char* address : {"127.0.0.1", "::1"}) {
    if (std::string(address) == "::1" && (held_[1] < 0 || options_.ipv4_only)) continue;
    conf << "listener " << port_ << " " << address << "\n";
    if (options_.tls) {
      conf << "cafile " << dir_.file(p + "ca.crt") << "\ncertfile " << dir_.file(p + "server.crt")
           << "\nkeyfile " << dir_.file(p + "server.key") << "\n";
    }
  }
  if (options_.persistence) {
    conf << "persistence true\npersistence_location " << dir_.path << "/\n";
  }
  conf << "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\n"
       << "log_type information\nlog_type subscribe\nconnection_messages true\nsys_interval 1\n";
  dir_.write("mosquitto.conf", conf.str());
}

Broker::~Broker() {
  end(pid_);
  release_port();
}

void Broker::hold_port() {
  // Below the ports the system hands out on its own, so that no client's end of a connection
  // and no other test's port 0 takes it; held by a bound socket whenever the broker is down.
  const int low = ephemeral_low();
  const int span = std::max(1000, std::min(20000, low - 1024));
  std::random_device random;
  const bool v6 = ipv6_loopback();
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = low - 1 - static_cast<int>(random() % static_cast<unsigned>(span));
    if (port < 1024) continue;
    const int v4_socket = bind_loopback(port, false);
    if (v4_socket < 0) continue;
    const int v6_socket = v6 ? bind_loopback(port, true) : -1;
    if (v6 && v6_socket < 0) {
      close(v4_socket);
      continue;
    }
    port_ = port;
    held_[0] = v4_socket;
    held_[1] = v6_socket;
    v6_ = v6_socket >= 0;
    return;
  }
  throw std::runtime_error("no free loopback port");
}

void Broker::release_port() {
  for (int& s : held_) {
    if (s >= 0) close(s);
    s = -1;
  }
}

bool Broker::start() {
  if (pid_ > 0) return true;
  // The port is let go only for the broker that takes it at once.
  const bool v6 = held_[1] >= 0 || v6_;
  v6_ = v6;
  release_port();
  pid_ = spawn({kMosquitto, "-c", dir_.file("mosquitto.conf")}, dir_.file("broker.out"),
               dir_.file("broker.out"));
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (accepts(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Broker::stop() {
  if (pid_ <= 0) return;
  end(pid_);
  // Kept for the next start: a test that restarts its broker finds its port free.
  held_[0] = bind_loopback(port_, false);
  held_[1] = v6_ ? bind_loopback(port_, true) : -1;
}

std::string Broker::log() const { return slurp(dir_.file("broker.out")); }

std::vector<std::string> Broker::client_args() const {
  std::vector<std::string> a = {"-h", options_.tls ? "localhost" : "127.0.0.1", "-p",
                                std::to_string(port_)};
  if (options_.tls) {
    a.push_back("--cafile");
    a.push_back(ca_file());
  }
  if (!options_.user.empty()) {
    a.insert(a.end(), {"-u", options_.user, "-P", options_.password});
  }
  return a;
}

Subscriber::Subscriber(const TempDir& dir, const Broker& broker, const std::string& topic,
                       const std::vector<std::string>& extra)
    : broker_(broker) {
  static int serial = 0;
  out_file_ = dir.file("sub" + std::to_string(++serial) + ".out");
  std::vector<std::string> argv = sub_args(broker, topic);
  argv.insert(argv.end(), extra.begin(), extra.end());
  pid_ = spawn(argv, out_file_, out_file_ + ".err");
}

Subscriber::~Subscriber() { end(pid_); }

std::vector<Message> Subscriber::messages() const { return parse(slurp(out_file_)); }

bool Subscriber::wait(const std::function<bool(const std::vector<Message>&)>& done,
                      double timeout_s) const {
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (true) {
    if (done(messages())) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Subscriber::ready(const std::string& probe_topic, double timeout_s) const {
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  while (Clock::now() < deadline) {
    publish(broker_, probe_topic, "probe");
    const bool seen = wait(
        [&](const std::vector<Message>& ms) {
          for (const Message& m : ms)
            if (m.topic == probe_topic) return true;
          return false;
        },
        0.3);
    if (seen) return true;
  }
  return false;
}

bool publish(const Broker& broker, const std::string& topic, const std::string& payload,
             bool retain) {
  std::vector<std::string> argv = {"mosquitto_pub"};
  for (const std::string& a : broker.client_args()) argv.push_back(a);
  argv.insert(argv.end(), {"-q", "1", "-t", topic, "-m", payload});
  if (retain) argv.push_back("-r");
  return run(argv).exit_code == 0;
}

std::vector<Message> retained(const TempDir& dir, const Broker& broker, const std::string& filter) {
  std::vector<std::string> argv = sub_args(broker, filter);
  argv.insert(argv.end(), {"--retained-only", "-W", "1"});
  const std::string out = dir.file("retained.out");
  pid_t pid = spawn(argv, out, out + ".err");
  int status = 0;
  waitpid(pid, &status, 0);
  return parse(slurp(out));
}

}  // namespace mqtt_test
