// What one unit costs a broker: a unit cycling every second for a minute, its ~58 KB document
// changing at every cycle (the worst case), its link table every cycle. Prints the messages and
// bytes per unit per minute, as a subscriber of everything receives them.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <thread>

#include "tests/mqtt/broker.h"
#include "tests/mqtt/events.h"
#include "tools/mqtt/mqtt_output.h"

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

TEST(MqttTraffic, OneUnitCyclingEverySecondForAMinute) {
  TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.start()) << broker.log();
  Subscriber all(dir, broker, "velmora/#");
  ASSERT_TRUE(all.ready("velmora/probe"));
  mqtt::MqttConfig c;
  c.host = "127.0.0.1";
  c.port = broker.port();
  c.document = true;
  c.log = [](const std::string&) {};
  mqtt::MqttOutput out(c, site_of("room-1", {"ac1"}), nullptr);
  std::string error;
  ASSERT_TRUE(out.start(error)) << error;
  ASSERT_TRUE(out.wait_connected(5));
  const long before = out.status().messages_published;

  auto documents_seen = [&] {
    size_t docs = 0;
    for (const Message& m : all.messages()) docs += m.topic == "velmora/room-1/ac1/document";
    return docs;
  };
  for (long n = 1; n <= 60; ++n) {
    // The cycles' times are a second apart; here each goes once the last document arrived, as
    // it would within a real second.
    out.handle(cycle("ac1", n, static_cast<double>(n), document(58 * 1024, n)));
    all.wait([&](const std::vector<Message>&) { return documents_seen() >= static_cast<size_t>(n); }, 5);
    out.handle(link("ac1", static_cast<double>(n) + 0.1, n * 13));
    if (n == 30) out.handle(alarm("ac1", true, "A7", 1, 30.2));
    if (n == 40) out.handle(alarm("ac1", false, "A7", 1, 40.2));
  }
  ASSERT_TRUE(all.wait([](const std::vector<Message>& ms) {
    size_t docs = 0;
    for (const Message& m : ms) docs += m.topic == "velmora/room-1/ac1/document";
    return docs >= 60;
  }, 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::map<std::string, std::pair<long, long>> by_topic;  // messages, bytes
  long messages = 0, bytes = 0;
  for (const Message& m : all.messages()) {
    if (m.topic.find("/ac1/") == std::string::npos) continue;
    auto& t = by_topic[m.topic.substr(m.topic.rfind('/') + 1)];
    ++t.first;
    t.second += static_cast<long>(m.topic.size() + m.payload.size());
    ++messages;
    bytes += static_cast<long>(m.topic.size() + m.payload.size());
  }
  EXPECT_EQ(by_topic["document"].first, 60) << "every changed document";
  EXPECT_LE(by_topic["link"].first, 7) << "at most every 10 s";
  EXPECT_LE(by_topic["state"].first, 9) << "every 10 s, and at once when alarms change";
  EXPECT_EQ(by_topic["alarm"].first, 2);
  EXPECT_EQ(out.status().messages_published - before, messages);
  std::printf("per unit per minute (1 s cycle, document changing each cycle): %ld messages, "
              "%ld bytes (topic + payload)\n", messages, bytes);
  for (const auto& t : by_topic)
    std::printf("  %-9s %3ld messages %9ld bytes\n", t.first.c_str(), t.second.first,
                t.second.second);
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
