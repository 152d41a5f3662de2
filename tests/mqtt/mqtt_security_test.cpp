// Credentials and TLS: a broker that requires a password refuses a wrong one with a clear line,
// and mqtts:// reaches a TLS listener through the given certificate authority.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <netdb.h>
#include <sys/socket.h>

#include "tests/mqtt/broker.h"
#include "tests/mqtt/events.h"
#include "tools/mqtt/mqtt_output.h"

namespace {

using namespace mqtt_test;

struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  bool has(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& l : all)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

mqtt::MqttConfig config(const Broker& broker, Lines& lines) {
  mqtt::MqttConfig c;
  c.host = "127.0.0.1";
  c.port = broker.port();
  c.document = true;  // a retained document shows the connection carried data
  c.log = [&lines](const std::string& line) {
    std::lock_guard<std::mutex> lock(lines.mu);
    lines.all.push_back(line);
  };
  return c;
}

TEST(MqttSecurity, WrongPasswordIsRefusedWithAClearLineAndTheRightOneConnects) {
  TempDir dir;
  Broker broker(dir, BrokerOptions{"gw", "right-horse", false, false});
  ASSERT_TRUE(broker.start()) << broker.log();
  struct Case {
    std::string user;
    std::string password;
    bool connects;
  };
  for (const Case& k : std::vector<Case>{{"gw", "wrong-horse", false},
                                         {"", "", false},
                                         {"intruder", "right-horse", false},
                                         {"gw", "right-horse", true}}) {
    SCOPED_TRACE(k.user + " / " + k.password);
    Lines lines;
    mqtt::MqttConfig c = config(broker, lines);
    c.user = k.user;
    c.password = k.password;
    mqtt::MqttOutput out(c, site_of("room-1", {"ac1"}), nullptr);
    std::string error;
    ASSERT_TRUE(out.start(error)) << error;
    EXPECT_EQ(out.wait_connected(5), k.connects);
    const mqtt::MqttStatus s = out.status();
    EXPECT_EQ(s.ever_connected, k.connects);
    if (k.connects) {
      out.handle(cycle("ac1", 1, 0, "{\"a\":1}\n"));
      std::vector<Message> kept;
      for (int i = 0; i < 50 && kept.empty(); ++i) kept = retained(dir, broker, "velmora/room-1/ac1/document");
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(kept[0].payload, "{\"a\":1}\n");
    } else {
      EXPECT_TRUE(s.refused);
      const std::string refusal = "the broker at 127.0.0.1:" + std::to_string(broker.port()) +
                                  " refused the user name or password";
      EXPECT_EQ(s.error, refusal);
      EXPECT_TRUE(lines.has(refusal));
      EXPECT_FALSE(lines.has("horse")) << "a password is never logged";
    }
  }
}

TEST(MqttSecurity, TlsReachesTheBrokerThroughItsAuthorityAndRefusesAnother) {
  TempDir dir;
  Broker broker(dir, BrokerOptions{"", "", true, false});
  ASSERT_TRUE(broker.start()) << broker.log();
  {
    Lines lines;
    mqtt::MqttConfig c = config(broker, lines);
    c.host = "localhost";  // the name in the broker's certificate
    c.tls = true;
    c.ca_file = broker.ca_file();
    mqtt::MqttOutput out(c, site_of("room-1", {"ac1"}), nullptr);
    std::string error;
    ASSERT_TRUE(out.start(error)) << error;
    ASSERT_TRUE(out.wait_connected(5)) << out.status().error;
    out.handle(cycle("ac1", 1, 0, "{\"tls\":true}\n"));
    std::vector<Message> kept;
    for (int i = 0; i < 50 && kept.empty(); ++i) kept = retained(dir, broker, "velmora/room-1/ac1/document");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].payload, "{\"tls\":true}\n");
  }
  {
    // Another authority: the broker's certificate does not verify.
    TempDir other;
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", other.file("k"), "-out", other.file("ca.crt"), "-days", "2", "-subj",
         "/CN=someone else"});
    Lines lines;
    mqtt::MqttConfig c = config(broker, lines);
    c.host = "localhost";
    c.tls = true;
    c.ca_file = other.file("ca.crt");
    mqtt::MqttOutput out(c, site_of("room-1", {"ac1"}), nullptr);
    std::string error;
    ASSERT_TRUE(out.start(error)) << error;
    EXPECT_FALSE(out.wait_connected(5));
    const mqtt::MqttStatus s = out.status();
    EXPECT_FALSE(s.ever_connected);
    EXPECT_NE(s.error.find("TLS"), std::string::npos) << s.error;
  }
}

// A gateway once connected whose broker then presents a certificate its authority did not sign
// (a rotation gone wrong, a proxy in the way) keeps trying, and is back once the right one is.
TEST(MqttSecurity, ABadCertificateAfterAConnectionIsTriedAgainUntilAGoodOneComes) {
  TempDir dir;
  Broker broker(dir, BrokerOptions{"", "", true, false});
  ASSERT_TRUE(broker.start()) << broker.log();
  Lines lines;
  mqtt::MqttConfig c = config(broker, lines);
  c.host = "localhost";
  c.tls = true;
  c.ca_file = broker.ca_file();
  c.reconnect_max_s = 2;
  mqtt::MqttOutput out(c, site_of("room-1", {"ac1"}), nullptr);
  std::string error;
  ASSERT_TRUE(out.start(error)) << error;
  ASSERT_TRUE(out.wait_connected(10)) << out.status().error;

  broker.stop();
  broker.present_other_certificate(true);
  ASSERT_TRUE(broker.start()) << broker.log();
  auto wait = [](const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  };
  // The broker sees the gateway's handshakes fail, more than once.
  auto failed_handshakes = [&] {
    size_t n = 0;
    const std::string log = broker.log();
    for (size_t at = log.find("unknown ca"); at != std::string::npos; at = log.find("unknown ca", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(wait([&] { return failed_handshakes() >= 2; }, 30)) << broker.log();
  EXPECT_FALSE(out.status().connected);
  EXPECT_FALSE(out.status().refused) << "a broker once reached is not a refused configuration";

  broker.stop();
  broker.present_other_certificate(false);
  ASSERT_TRUE(broker.start()) << broker.log();
  // Retried at most 60 s apart.
  ASSERT_TRUE(wait([&] { return out.status().connected; }, 90)) << out.status().error;
  out.handle(cycle("ac1", 1, 0, "{\"back\":true}\n"));
  std::vector<Message> kept;
  for (int i = 0; i < 50 && kept.empty(); ++i) kept = retained(dir, broker, "velmora/room-1/ac1/document");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].payload, "{\"back\":true}\n");
}

// A stock /etc/hosts gives ::1 first for localhost and 127.0.0.1 too; a broker on 127.0.0.1 only
// is found through the name's second address. (Where localhost has one address there is nothing
// to show.)
TEST(MqttSecurity, EveryAddressOfTheBrokersNameIsTried) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  ASSERT_EQ(getaddrinfo("localhost", "1883", &hints, &found), 0);
  const bool v6_first = found != nullptr && found->ai_family == AF_INET6;
  bool v4_too = false;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) v4_too = v4_too || a->ai_family == AF_INET;
  freeaddrinfo(found);
  if (!v6_first || !v4_too) GTEST_SKIP() << "localhost does not resolve to ::1 first and 127.0.0.1";
  TempDir dir;
  BrokerOptions options;
  options.ipv4_only = true;
  Broker broker(dir, options);
  ASSERT_TRUE(broker.start()) << broker.log();
  Lines lines;
  mqtt::MqttConfig c = config(broker, lines);
  c.host = "localhost";
  mqtt::MqttOutput out(c, site_of("room-1", {"ac1"}), nullptr);
  std::string error;
  ASSERT_TRUE(out.start(error)) << error;
  EXPECT_TRUE(out.wait_connected(10)) << out.status().error;
}

}  // namespace
