/*
 * Runs a real mosquitto broker and its command-line clients as child processes, so tests can
 * exchange messages with something independent. Constructing a Broker writes its passwords,
 * certificates and configuration into the test's directory; start() then launches it and waits for
 * its port. Publishing and subscribing take their connection arguments from the broker's
 * client_args(), so they follow its port, TLS and login settings. Child output goes to files, and
 * received messages are found by parsing a subscriber's file afresh at each look.
 */
#include "tests/mqtt/broker.h"

#include "tests/support/wait.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace mqtt_test {

namespace {

using Clock = std::chrono::steady_clock;

// A full path, so the broker is found even where /usr/sbin is not on the PATH.
const char* kMosquitto = "/usr/sbin/mosquitto";

// Returns the child's pid to the parent, or -1 when fork fails. A program that cannot be executed
// shows up later as exit code 127.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  // Everything the child needs is made before fork: the test process has other threads (the
  // MQTT client's), and a child of a threaded process may not allocate.
  std::vector<char*> args;
  // These point into the strings of argv, which must stay unchanged until the fork.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // With one file for both streams the child shares a single descriptor, and so a single write
  // position; two separate opens would overwrite each other from the start of the file.
  const bool same = err == out;
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The signal follows the thread that forked, not the whole process: a child started from a
  // short-lived thread ends with that thread.
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test killed midway takes its broker with it
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int e = same ? o : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int in = open("/dev/null", O_RDONLY);
  dup2(in, 0);
  dup2(o, 1);
  dup2(e, 2);
  execvp(args[0], args.data());
  // Leaves without running the exit handlers or flushing the stdio buffers copied from the test
  // process.
  _exit(127);
}

// Ends a child: SIGTERM, then SIGKILL if it lingers.
void end(pid_t& pid) {
  // Also guards kill(), for which 0 and -1 mean whole groups of processes.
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
  // Cleared through the reference, so a stop() followed by the destructor does not signal a pid
  // that may since belong to another process.
  pid = -1;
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

// The payload is cut out by its length, so it may itself hold tabs and newlines. For
// "1.5\ta/b\t0\t2\thi\n" the tabs are at 3, 7, 9 and 11, the payload is the 2 bytes from 12, and
// the next message starts at 15.
std::vector<Message> parse(const std::string& text) {
  // Each message: time TAB topic TAB retained TAB length TAB payload NEWLINE.
  std::vector<Message> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t t0 = text.find('\t', at);
    if (t0 == std::string::npos) break;
    const double time = std::strtod(text.substr(at, t0 - at).c_str(), nullptr);
    at = t0 + 1;
    const size_t t1 = text.find('\t', at);
    if (t1 == std::string::npos) break;
    const size_t t2 = text.find('\t', t1 + 1);
    if (t2 == std::string::npos) break;
    const size_t t3 = text.find('\t', t2 + 1);
    if (t3 == std::string::npos) break;
    const size_t length = std::strtoul(text.substr(t2 + 1, t3 - t2 - 1).c_str(), nullptr, 10);
    // The file may be read while the client is still writing. A message not yet complete is left
    // out and turns up at a later look.
    if (t3 + 1 + length + 1 > text.size()) break;
    Message m;
    m.topic = text.substr(at, t1 - at);
    m.retained = text.substr(t1 + 1, t2 - t1 - 1) == "1";
    m.payload = text.substr(t3 + 1, length);
    m.time = time;
    out.push_back(std::move(m));
    at = t3 + 1 + length + 1;
  }
  return out;
}

// The -F format produces the fields parse() splits, in that order; change the two together.
std::vector<std::string> sub_args(const Broker& broker, const std::string& topic) {
  std::vector<std::string> argv = {"mosquitto_sub"};
  for (const std::string& a : broker.client_args()) argv.push_back(a);
  for (const std::string& a : {std::string("-q"), std::string("1"), std::string("-t"), topic,
                               std::string("-F"), std::string("%U\t%t\t%r\t%l\t%p")})
    argv.push_back(a);
  return argv;
}

}  // namespace

// Both streams land in one output. On a timeout the command is ended, and exit_code keeps the
// value Run starts with.
Run run(const std::vector<std::string>& argv, double timeout_s) {
  const TempDir scratch("velmora-run");
  const std::string output = scratch.file("output");
  pid_t pid = spawn(argv, output, output);
  Run r;
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  int status = 0;
  while (true) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // A command killed by a signal reports 128 plus its number, as a shell does: SIGKILL, 9,
      // gives 137.
      r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() > deadline) {
      end(pid);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.output = test_support::read_file(output);
  return r;
}

Broker::Broker(const TempDir& dir, BrokerOptions options) : dir_(dir), options_(std::move(options)) {
  if (!options_.user.empty()) {
    run({"mosquitto_passwd", "-b", "-c", dir_.file("passwd"), options_.user, options_.password});
  }
  if (options_.tls) {
    // A throw-away authority and a certificate for localhost signed by it; and another pair, for
    // a broker that presents a certificate its clients' authority did not sign.
    const std::string d = dir_.path + "/";
    // Clients check the name they connected to against this list, and with TLS they connect to
    // localhost.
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

// Changes the file only: a running broker keeps its certificate until it is stopped and started
// again.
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
    if (std::string(address) == "::1" && (!port_.v6() || options_.ipv4_only)) continue;
    // The TLS lines apply to the listener above them, so they are repeated for each address.
    conf << "listener " << port() << " " << address << "\n";
    if (options_.tls) {
      conf << "cafile " << dir_.file(p + "ca.crt") << "\ncertfile " << dir_.file(p + "server.crt")
           << "\nkeyfile " << dir_.file(p + "server.key") << "\n";
    }
  }
  // Kept in the test's directory, so a broker stopped and started again can find its stored
  // messages.
  if (options_.persistence) {
    conf << "persistence true\npersistence_location " << dir_.path << "/\n";
  }
  conf << "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\n"
       << "log_type information\nlog_type subscribe\nconnection_messages true\nsys_interval 1\n";
  conf << options_.extra_conf;
  dir_.write("mosquitto.conf", conf.str());
}

Broker::~Broker() { end(pid_); }

// True once the port accepts a connection, and at once if a broker is already held.
bool Broker::start() {
  if (pid_ > 0) return true;
  pid_ = spawn({kMosquitto, "-c", dir_.file("mosquitto.conf")}, dir_.file("broker.out"),
               dir_.file("broker.out"));
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    int status = 0;
    // An early exit, for instance over a bad configuration, is reported without waiting out the
    // deadline. The pid is reaped here, so it must be forgotten too.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (accepts(port())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The process is still held after a timeout; stop() or the destructor ends it.
  return false;
}

void Broker::stop() {
  if (pid_ <= 0) return;
  end(pid_);
}

// Each start() truncates this file, so it covers the latest run only.
std::string Broker::log() const { return test_support::read_file(dir_.file("broker.out")); }

std::vector<std::string> Broker::client_args() const {
  std::vector<std::string> a = {"-h", options_.tls ? "localhost" : "127.0.0.1", "-p",
                                std::to_string(port())};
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
  // Numbers the files across the whole test process, so subscribers sharing a directory do not
  // write over each other.
  static int serial = 0;
  out_file_ = dir.file("sub" + std::to_string(++serial) + ".out");
  std::vector<std::string> argv = sub_args(broker, topic);
  argv.insert(argv.end(), extra.begin(), extra.end());
  pid_ = spawn(argv, out_file_, out_file_ + ".err");
}

Subscriber::~Subscriber() { end(pid_); }

std::vector<Message> Subscriber::messages() const { return parse(test_support::read_file(out_file_)); }

// The predicate gets every message since the subscriber started, not just the new ones.
bool Subscriber::wait(const std::function<bool(const std::vector<Message>&)>& done,
                      double timeout_s) const {
  return test_support::wait_until([&] { return done(messages()); }, timeout_s);
}

// The constructor returns before the subscription is in place, and a message published too early
// is lost, so the probe is repeated until one arrives. The probe topic must match the subscriber's
// filter. Probes stay in messages(), possibly several of them.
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

// At QoS 1 the client waits for the broker's acknowledgement, so true means the broker took the
// message.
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
  // The client leaves after one second, which bounds the wait below; each call therefore takes
  // about that long.
  argv.insert(argv.end(), {"--retained-only", "-W", "1"});
  const std::string out = dir.file("retained.out");
  pid_t pid = spawn(argv, out, out + ".err");
  int status = 0;
  waitpid(pid, &status, 0);
  return parse(test_support::read_file(out));
}

}  // namespace mqtt_test
