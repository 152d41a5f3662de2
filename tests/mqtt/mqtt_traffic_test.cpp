// What one unit costs a broker: a unit cycling every second for a minute, one of its values
// moving at every cycle, its link table every cycle; by exception (the default) and with its
// ~58 KB document changing at every cycle (the worst case). Prints the messages and bytes per
// unit per minute, as a subscriber of everything receives them.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <thread>

#include "tests/mqtt/broker.h"
#include "tests/mqtt/events.h"
#include "tools/mqtt/mqtt_output.h"
#include "tools/site/signal_catalog.h"

namespace {

using namespace mqtt_test;

std::string document(size_t size, long n) {
  std::string text = "{\"cycle\":" + std::to_string(n) + ",\"signals\":[";
  for (long i = 0; text.size() < size; ++i) {
    if (i) text += ",";
    text += "{\"id\":\"1508003" + std::to_string(10000 + i) + "\",\"value\":\"" +
            std::to_string((n * 7 + i) % 1000) + ".5\"}";
  }
  return text + "]}\n";
}

// Every signal of the catalog with a plausible value; the return-air temperature moves by a
// tenth each cycle (a unit whose values change little).
std::shared_ptr<const std::vector<site::SignalValue>> values_at(long n) {
  static const char* const kTexts[] = {"正常", "关闭", "压机"};
  const std::vector<site::SignalInfo>& catalog = site::signal_catalog();
  auto v = std::make_shared<std::vector<site::SignalValue>>(catalog.size());
  for (size_t i = 0; i < catalog.size(); ++i) {
    if (catalog[i].kind == site::SignalKind::status) (*v)[i].text = kTexts[i % 3];
    else if (catalog[i].kind == site::SignalKind::analogue) (*v)[i].number = 10.0 + static_cast<double>(i % 50) / catalog[i].divisor;
  }
  const int moving = site::find_signal("机组回风温度");
  if (moving >= 0) (*v)[static_cast<size_t>(moving)].number = 24.0 + 0.1 * static_cast<double>(n % 20);
  return v;
}

TEST(MqttTraffic, OneUnitCyclingEverySecondForAMinute) {
  ASSERT_GE(site::find_signal("机组回风温度"), 0);
  struct Case {
    const char* name;
    bool document;
    long most_bytes;  // a minute's worth after the connection's first snapshot
  };
  for (const Case& k : {Case{"values by exception (the default)", false, 30 * 1024},
                        Case{"with --mqtt-document", true, 4 * 1024 * 1024}}) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.start()) << broker.log();
    Subscriber all(dir, broker, "velmora/#");
    ASSERT_TRUE(all.ready("velmora/probe"));
    mqtt::MqttConfig c;
    c.host = "127.0.0.1";
    c.port = broker.port();
    c.document = k.document;
    c.log = [](const std::string&) {};
    mqtt::MqttOutput out(c, site_of("room-1", {"ac1"}), nullptr);
    std::string error;
    ASSERT_TRUE(out.start(error)) << error;
    ASSERT_TRUE(out.wait_connected(5));
    const long before = out.status().messages_published;

    // The cycles' times are a second apart; here each goes once its last message arrived, as
    // it would within a real second. Cycle 0 is the connection's snapshot, outside the minute.
    auto arrived = [&](long n) {
      return all.wait([&](const std::vector<Message>& ms) {
        const std::string mark = "\"cycle\":" + std::to_string(n) + ",";
        size_t docs = 0;
        bool values = false;
        for (const Message& m : ms) {
          docs += m.topic == "velmora/room-1/ac1/document";
          values = values || ((m.topic == "velmora/room-1/ac1/values" ||
                               m.topic == "velmora/room-1/ac1/snapshot") &&
                              m.payload.find(mark) != std::string::npos);
        }
        return values && (!k.document || docs >= static_cast<size_t>(n + 1));
      }, 5);
    };
    for (long n = 0; n <= 60; ++n) {
      site::UnitEvent e = cycle("ac1", n, static_cast<double>(n), document(58 * 1024, n));
      e.values = values_at(n);
      out.handle(e);
      ASSERT_TRUE(arrived(n)) << "cycle " << n;
      out.handle(link("ac1", static_cast<double>(n) + 0.1, n * 13));
      if (n == 30) out.handle(alarm("ac1", true, "A7", 1, 30.2));
      if (n == 40) out.handle(alarm("ac1", false, "A7", 1, 40.2));
    }
    out.stop();
    std::map<std::string, std::pair<long, long>> by_topic;  // messages, bytes
    long messages = 0, bytes = 0, first_snapshot = 0;
    for (const Message& m : all.messages()) {
      if (m.topic.find("/ac1/") == std::string::npos) continue;
      const long size = static_cast<long>(m.topic.size() + m.payload.size());
      if (m.topic.find("/snapshot") != std::string::npos && first_snapshot == 0) {
        first_snapshot = size;
        continue;
      }
      auto& t = by_topic[m.topic.substr(m.topic.rfind('/') + 1)];
      ++t.first;
      t.second += size;
      ++messages;
      bytes += size;
    }
    ASSERT_GT(first_snapshot, 0);
    EXPECT_EQ(by_topic["values"].first, 60) << "one temperature moved at every cycle";
    EXPECT_EQ(by_topic["document"].first, k.document ? 61 : 0) << "every changed document, cycle 0 too";
    EXPECT_LE(by_topic["link"].first, 8) << "at most every 10 s";
    EXPECT_LE(by_topic["state"].first, 10) << "every 10 s, and at once when alarms change";
    EXPECT_EQ(by_topic["alarm"].first, 2);
    // Ours counted as the subscriber saw them (and the status topic's besides).
    EXPECT_GE(out.status().messages_published - before, messages);
    EXPECT_LE(bytes, k.most_bytes);
    std::printf("per unit per minute, %s (1 s cycle): %ld messages, %ld bytes (topic + payload); "
                "a snapshot %ld bytes\n", k.name, messages, bytes, first_snapshot);
    for (const auto& t : by_topic)
      std::printf("  %-9s %3ld messages %9ld bytes\n", t.first.c_str(), t.second.first,
                  t.second.second);
  }
}

TEST(MqttTraffic, DocumentIntervalThinsChangedDocuments) {
  TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.start()) << broker.log();
  Subscriber all(dir, broker, "velmora/room-1/ac1/document");
  ASSERT_TRUE(all.ready("velmora/room-1/ac1/document"));
  mqtt::MqttConfig c;
  c.host = "127.0.0.1";
  c.port = broker.port();
  c.document = true;
  c.document_interval_s = 10;
  c.log = [](const std::string&) {};
  mqtt::MqttOutput out(c, site_of("room-1", {"ac1"}), nullptr);
  std::string error;
  ASSERT_TRUE(out.start(error)) << error;
  ASSERT_TRUE(out.wait_connected(5));
  std::vector<std::string> expected;
  for (long n = 0; n < 60; ++n) {
    const std::string text = "{\"n\":" + std::to_string(n) + "}\n";
    out.handle(cycle("ac1", n + 1, static_cast<double>(n), text));
    if (n % 10 == 0) {
      expected.push_back(text);
      // the next may go only once this one is written
      ASSERT_TRUE(all.wait([&](const std::vector<Message>& ms) { return ms.size() > expected.size(); }));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::string> got;
  for (const Message& m : all.messages())
    if (m.payload != "probe") got.push_back(m.payload);
  EXPECT_EQ(got, expected) << "the first change, then one every 10 s of the cycles' time";
}

}  // namespace
