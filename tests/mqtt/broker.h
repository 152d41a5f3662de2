#pragma once
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/held_port.h"
#include "tests/support/temp_dir.h"

// A real mosquitto broker for the tests, on a free loopback port (127.0.0.1 and ::1, where a
// client of `localhost` may look) with a generated configuration, and mosquitto_sub /
// mosquitto_pub as the independent clients. The port stays the test's own while its broker is
// down.
namespace mqtt_test {

using test_support::TempDir;

// Runs a program to the end (killed after timeout_s); its stdout and stderr together.
struct Run {
  int exit_code = -1;
  std::string output;
};
Run run(const std::vector<std::string>& argv, double timeout_s = 10);

struct BrokerOptions {
  std::string user;      // with a password: anonymous clients are refused
  std::string password;
  bool tls = false;      // the listener speaks TLS with a certificate for "localhost"
  bool persistence = false;  // sessions and queued messages kept across a restart
  bool ipv4_only = false;    // no listener on ::1 (a broker a name's first address misses)
  std::string extra_conf{};  // appended to the configuration as is (a bridge's section)
};

class Broker {
 public:
  Broker(const TempDir& dir, BrokerOptions options = {});
  ~Broker();
  // Starts it (again, on the same port) and waits until it accepts connections.
  bool start();
  // Stops it (SIGTERM, so it saves its sessions) and waits for the end.
  void stop();
  int port() const { return port_.port(); }
  // From the next start on, the broker presents a certificate of another authority (true), or
  // its own again (false); tls only.
  void present_other_certificate(bool other);
  // The certificate authority that signed the broker's certificate (tls only).
  std::string ca_file() const { return dir_.file("ca.crt"); }
  std::string log() const;
  // mosquitto_sub / mosquitto_pub arguments that reach this broker (host, port, TLS, user).
  std::vector<std::string> client_args() const;

 private:
  void write_conf(bool other);

  const TempDir& dir_;
  BrokerOptions options_;
  test_support::HeldPort port_;
  pid_t pid_ = -1;
};

// One message as mosquitto_sub printed it.
struct Message {
  std::string topic;
  bool retained = false;
  std::string payload;
  double time = 0;  // when the subscriber received it, seconds since the epoch
};

// mosquitto_sub in the background on `topic` (QoS 1), its output kept in a file.
class Subscriber {
 public:
  // `extra` goes to mosquitto_sub as is (e.g. -c -i ID for a persistent session).
  Subscriber(const TempDir& dir, const Broker& broker, const std::string& topic,
             const std::vector<std::string>& extra = {});
  ~Subscriber();
  std::vector<Message> messages() const;
  // Waits until `done` holds for the messages so far (true) or timeout_s passed (false).
  bool wait(const std::function<bool(const std::vector<Message>&)>& done, double timeout_s = 10) const;
  // Waits until it is subscribed: publishes probes on `probe_topic` until one arrives.
  bool ready(const std::string& probe_topic, double timeout_s = 10) const;

 private:
  const Broker& broker_;
  std::string out_file_;
  pid_t pid_ = -1;
};

// Publishes one message with mosquitto_pub; true when it exited 0.
bool publish(const Broker& broker, const std::string& topic, const std::string& payload,
             bool retain = false);
// The retained messages under `filter` now (mosquitto_sub --retained-only, ends after a quiet
// moment).
std::vector<Message> retained(const TempDir& dir, const Broker& broker, const std::string& filter);

}  // namespace mqtt_test
