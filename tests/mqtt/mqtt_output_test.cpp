// The MQTT output against a real mosquitto broker on a loopback port, mosquitto_sub and
// mosquitto_pub as the independent clients.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <json/json.h>

#include "tests/e2e/time_bounds.h"
#include "tests/mqtt/broker.h"
#include "tests/mqtt/events.h"
#include "tests/support/wait.h"
#include "tools/common/parse.h"
#include "tools/mqtt/mqtt_output.h"

namespace {

using namespace mqtt_test;
using test_support::wait_until;

// Outage of the broker in the reconnection test; VELMORA_MQTT_OUTAGE_S makes it longer.
double outage_seconds() {
  const char* env = std::getenv("VELMORA_MQTT_OUTAGE_S");
  return env ? std::atof(env) : 3.0;
}

struct Logged {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
};

mqtt::MqttConfig config_for(const Broker& broker, Logged& logged) {
  mqtt::MqttConfig c;
  c.host = "127.0.0.1";
  c.port = broker.port();
  c.document = true;  // these cases follow the documents too
  c.reconnect_min_s = 1;
  c.reconnect_max_s = 2;  // the tests' outages are short
  c.log = [&logged](const std::string& line) {
    std::lock_guard<std::mutex> lock(logged.mu);
    logged.lines.push_back(line);
  };
  return c;
}

Json::Value json(const std::string& text) {
  Json::Value v;
  std::string error;
  EXPECT_TRUE(tools::parse_json(text, v, error)) << error << ": " << text;
  return v;
}

std::vector<Message> on(const std::vector<Message>& all, const std::string& topic) {
  std::vector<Message> out;
  for (const Message& m : all)
    if (m.topic == topic) out.push_back(m);
  return out;
}

// A document of about `size` bytes whose values change with `n`, shaped like the unit's.
std::string document(size_t size, long n) {
  std::string text = "{\"cycle\":" + std::to_string(n) + ",\"signals\":[";
  for (long i = 0; text.size() < size; ++i) {
    if (i) text += ",";
    text += "{\"id\":\"1508003" + std::to_string(10000 + i) + "\",\"value\":\"" +
            std::to_string((n * 7 + i) % 1000) + ".5\",\"unit\":\"degC\"}";
  }
  return text + "]}\n";
}

class MqttOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker.start()) << broker.log(); }
  TempDir dir;
  Broker broker{dir};
  Logged logged;
};

TEST_F(MqttOutputTest, RetainsStatusStateDocumentAndLinkOfEachUnit) {
  Subscriber live(dir, broker, "velmora/#");
  ASSERT_TRUE(live.ready("velmora/probe"));
  mqtt::MqttOutput out(config_for(broker, logged), site_of("room-1", {"ac1", "ac2"}), nullptr);
  std::string error;
  ASSERT_TRUE(out.start(error)) << error;
  ASSERT_TRUE(out.wait_connected(5)) << out.status().error;

  const std::string a1 = document(2000, 1), a2 = document(2000, 2), b1 = document(1500, 9);
  out.handle(cycle("ac1", 1, 0, a1));
  out.handle(cycle("ac2", 1, 0.2, b1));
  out.handle(link("ac1", 0.3, 13));
  out.handle(cycle("ac1", 2, 1, a1));  // unchanged: not published again
  out.handle(cycle("ac1", 3, 2, a2));
  out.handle(alarm("ac1", true, "A7", 1, 2.5));  // the state follows at once: alarms changed
  out.handle(link("ac1", 3, 26));                 // within 10 s of the last: held back
  out.handle(site::UnitEvent{});                  // no unit: ignored

  ASSERT_TRUE(live.wait([](const std::vector<Message>& ms) {
    return on(ms, "velmora/room-1/ac1/document").size() >= 2 && !on(ms, "velmora/room-1/ac1/alarm").empty();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::vector<Message> seen = live.messages();
  const std::vector<Message> docs = on(seen, "velmora/room-1/ac1/document");
  ASSERT_EQ(docs.size(), 2u) << "a document is published only when it changed";
  EXPECT_EQ(docs[0].payload, a1);
  EXPECT_EQ(docs[1].payload, a2);
  EXPECT_EQ(on(seen, "velmora/room-1/ac1/link").size(), 1u) << "link at most every 10 s";

  // A subscriber arriving now sees the present at once.
  const std::vector<Message> kept = retained(dir, broker, "velmora/room-1/#");
  std::map<std::string, std::string> now;
  for (const Message& m : kept) {
    EXPECT_TRUE(m.retained) << m.topic;
    now[m.topic] = m.payload;
  }
  EXPECT_EQ(now["velmora/room-1/status"], "online");
  EXPECT_EQ(now["velmora/room-1/ac1/document"], a2);
  EXPECT_EQ(now["velmora/room-1/ac2/document"], b1);
  EXPECT_EQ(now.count("velmora/room-1/ac1/alarm"), 0u) << "alarm events are not retained";
  const Json::Value state = json(now["velmora/room-1/ac1/state"]);
  EXPECT_EQ(state["online"], true);
  EXPECT_EQ(state["cycles_completed"], 3);
  EXPECT_EQ(state["cycles_broken"], 0);
  EXPECT_EQ(state["active_alarms"], 1);
  EXPECT_EQ(state["last_cycle"], "2024-05-01T12:00:02.000Z");
  const Json::Value table = json(now["velmora/room-1/ac1/link"]);
  ASSERT_EQ(table["blocks"].size(), 13u);
  EXPECT_EQ(table["blocks"][0]["requests"], 13);
  EXPECT_EQ(table["blocks"][0]["last_rtt_ms"], 12.5);
  EXPECT_TRUE(table["blocks"][12]["last_rtt_ms"].isNull());

  // Stopping says "offline" itself: a clean disconnect does not fire the last will.
  out.stop();
  const std::vector<Message> after = retained(dir, broker, "velmora/room-1/status");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].payload, "offline");
}

TEST_F(MqttOutputTest, LastWillSaysOfflineWhenTheGatewayVanishes) {
  // The gateway's process dies without a word: the broker publishes its will.
  const pid_t child = fork();
  if (child == 0) {
    mqtt::MqttConfig c;
    c.host = "127.0.0.1";
    c.port = broker.port();
    c.keepalive_s = 5;
    c.log = [](const std::string&) {};
    mqtt::MqttOutput out(c, site_of("room-2", {"ac1"}), nullptr);
    std::string error;
    if (!out.start(error) || !out.wait_connected(5)) _exit(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    _exit(0);  // no stop(): the connection just drops
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::vector<Message> kept;
  ASSERT_TRUE(wait_until([&] {
    kept = retained(dir, broker, "velmora/room-2/status");
    return kept.size() == 1 && kept[0].payload == "offline";
  }, 10)) << (kept.empty() ? "nothing retained" : kept[0].payload);
}

TEST_F(MqttOutputTest, AlarmEventsArriveExactlyOnceInOrder) {
  Subscriber live(dir, broker, "velmora/room-1/+/alarm");
  ASSERT_TRUE(live.ready("velmora/room-1/probe/alarm"));
  mqtt::MqttOutput out(config_for(broker, logged), site_of("room-1", {"ac1", "ac2"}), nullptr);
  std::string error;
  ASSERT_TRUE(out.start(error)) << error;
  ASSERT_TRUE(out.wait_connected(5));
  const int n = 300;  // more than the library's window
  for (int i = 0; i < n; ++i) {
    out.handle(alarm(i % 3 ? "ac1" : "ac2", i % 2 == 0, "A" + std::to_string(i % 5),
                     static_cast<unsigned>(i + 1), i * 0.01));
  }
  ASSERT_TRUE(live.wait([&](const std::vector<Message>& ms) {
    return on(ms, "velmora/room-1/ac1/alarm").size() + on(ms, "velmora/room-1/ac2/alarm").size() >=
           static_cast<size_t>(n);
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<Message> got;
  for (const Message& m : live.messages())
    if (m.topic != "velmora/room-1/probe/alarm") got.push_back(m);
  ASSERT_EQ(got.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].topic, std::string("velmora/room-1/") + (i % 3 ? "ac1" : "ac2") + "/alarm");
    EXPECT_FALSE(got[i].retained);
    const Json::Value v = json(got[i].payload);
    EXPECT_EQ(v["event"], i % 2 == 0 ? "raised" : "cleared");
    EXPECT_EQ(v["id"], "A" + std::to_string(i % 5));
    EXPECT_EQ(v["name"], "alarm A" + std::to_string(i % 5));
    EXPECT_EQ(v["seq"].asUInt(), static_cast<unsigned>(i + 1));
    EXPECT_EQ(v["serial"].asUInt64(), static_cast<uint64_t>(i + 1)) << "one count for the site";
    EXPECT_EQ(v["point"], v["id"]);
    EXPECT_EQ(v.size(), 8u) << "event, name, id, point, label, seq, time, serial";
  }
  EXPECT_EQ(json(on(live.messages(), "velmora/room-1/ac1/alarm")[0].payload)["time"],
            "2024-05-01T12:00:00.010Z");
  EXPECT_EQ(out.status().alarm_backlog, 0u);
}

TEST_F(MqttOutputTest, BrokerOutageLosesNoAlarmEventAndKeepsTheirOrder) {
  TempDir pdir;
  Broker durable(pdir, BrokerOptions{"", "", false, true});
  ASSERT_TRUE(durable.start()) << durable.log();
  // A persistent session: the broker keeps the subscription and its queue across the restart.
  auto sub = std::make_unique<Subscriber>(pdir, durable, "velmora/room-1/ac1/alarm",
                                          std::vector<std::string>{"-c", "-i", "velmora-test-sub"});
  ASSERT_TRUE(sub->ready("velmora/room-1/ac1/alarm"));
  mqtt::MqttOutput out(config_for(durable, logged), site_of("room-1", {"ac1"}), nullptr);
  std::string error;
  ASSERT_TRUE(out.start(error)) << error;
  ASSERT_TRUE(out.wait_connected(5));

  unsigned seq = 0;
  auto burst = [&](int count, double t0) {
    for (int i = 0; i < count; ++i, ++seq) {
      out.handle(alarm("ac1", seq % 2 == 0, "A" + std::to_string(seq % 4), seq + 1, t0 + i * 0.01));
      out.handle(cycle("ac1", seq + 1, t0 + i * 0.01, document(58000, seq)));  // collapsed offline
    }
  };
  burst(20, 0);
  // Delivered and acknowledged on both legs first: events caught in flight by the outage are
  // delivered at least once (QoS 1), which may repeat one; those kept while away must not.
  ASSERT_TRUE(sub->wait([&](const std::vector<Message>& ms) { return ms.size() >= 21; }));
  ASSERT_TRUE(wait_until([&] { return out.status().alarm_backlog == 0; }, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the subscriber's acks too
  durable.stop();
  ASSERT_TRUE(wait_until([&] { return !out.status().connected; }, 10));
  const auto outage_start = std::chrono::steady_clock::now();
  burst(50, 100);  // while the broker is away: handle() must not wait for it
  EXPECT_TIME_LT(std::chrono::steady_clock::now() - outage_start, std::chrono::seconds(1));
  EXPECT_EQ(out.status().alarm_backlog, 50u);
  std::this_thread::sleep_for(std::chrono::duration<double>(outage_seconds()));
  ASSERT_TRUE(durable.start()) << durable.log();
  ASSERT_TRUE(out.wait_connected(15)) << out.status().error;
  burst(20, 200);

  const size_t total = 90;
  ASSERT_TRUE(sub->wait([&](const std::vector<Message>& ms) {
    return !ms.empty() && ms.back().payload != "probe" &&
           json(ms.back().payload)["seq"].asUInt() == total;
  }, 20))
      << sub->messages().size() << " messages";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<unsigned> seqs;
  for (const Message& m : sub->messages())
    if (m.payload != "probe") seqs.push_back(json(m.payload)["seq"].asUInt());
  ASSERT_GE(seqs.size(), 20u);
  std::vector<unsigned> expected;
  for (unsigned i = 1; i <= 20; ++i) expected.push_back(i);
  EXPECT_EQ(std::vector<unsigned>(seqs.begin(), seqs.begin() + 20), expected);
  // The broker may hand its subscriber again what it had not yet seen acknowledged when it
  // stopped (its own QoS 1 leg); ours are the events from 21 on: each once, in order.
  auto rest = seqs.begin() + 20;
  while (rest != seqs.end() && *rest <= 20) ++rest;
  expected.clear();
  for (unsigned i = 21; i <= total; ++i) expected.push_back(i);
  EXPECT_EQ(std::vector<unsigned>(rest, seqs.end()), expected);
  EXPECT_EQ(out.status().alarm_events_dropped, 0);
  bool said_again = false;
  for (const std::string& line : logged.get())
    said_again |= line.find("connected again") != std::string::npos;
  EXPECT_TRUE(said_again);
  // The broker holds the latest document, published again on reconnection.
  const std::vector<Message> kept = retained(pdir, durable, "velmora/room-1/ac1/document");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].payload, document(58000, seq - 1));
}

TEST_F(MqttOutputTest, BacklogIsBoundedDropsTheOldestAndCountsThem) {
  TempDir ldir;
  Broker later(ldir, BrokerOptions{"", "", false, true});
  ASSERT_TRUE(later.start()) << later.log();
  Subscriber live(ldir, later, "velmora/room-1/ac1/#", {"-c", "-i", "velmora-test-sub"});
  ASSERT_TRUE(live.ready("velmora/room-1/ac1/probe"));
  later.stop();  // the subscriber's session waits in the broker's store

  Logged log2;
  mqtt::MqttConfig c = config_for(later, log2);
  c.alarm_backlog = 5;
  mqtt::MqttOutput out(c, site_of("room-1", {"ac1"}), nullptr);
  std::string error;
  ASSERT_TRUE(out.start(error)) << error;  // no broker yet: not an error
  EXPECT_FALSE(out.wait_connected(0.3));
  for (unsigned i = 1; i <= 8; ++i) out.handle(alarm("ac1", i % 2 == 1, "A1", i, i));
  out.handle(cycle("ac1", 1, 9, "{}\n"));
  EXPECT_EQ(out.status().alarm_backlog, 5u);
  EXPECT_EQ(out.status().alarm_events_dropped, 3);

  ASSERT_TRUE(later.start()) << later.log();
  ASSERT_TRUE(out.wait_connected(10)) << out.status().error;
  ASSERT_TRUE(live.wait([](const std::vector<Message>& ms) {
    return on(ms, "velmora/room-1/ac1/alarm").size() >= 5 && !on(ms, "velmora/room-1/ac1/state").empty();
  }));
  std::vector<unsigned> seqs;
  for (const Message& m : on(live.messages(), "velmora/room-1/ac1/alarm"))
    seqs.push_back(json(m.payload)["seq"].asUInt());
  EXPECT_EQ(seqs, (std::vector<unsigned>{4, 5, 6, 7, 8})) << "the oldest go first";
  const Json::Value state = json(on(live.messages(), "velmora/room-1/ac1/state").back().payload);
  EXPECT_EQ(state["alarm_events_dropped"], 3);
  EXPECT_EQ(state["active_alarms"], 0);
  bool said_full = false;
  for (const std::string& line : log2.get()) said_full |= line.find("backlog") != std::string::npos;
  EXPECT_TRUE(said_full);
}

}  // namespace
