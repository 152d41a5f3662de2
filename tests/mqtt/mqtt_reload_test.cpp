// The MQTT output told of a reloaded site file, against a real mosquitto broker: a removed unit's
// retained state says it is offline, an added unit is published from its first cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include <json/json.h>

#include "tests/mqtt/broker.h"
#include "tests/mqtt/events.h"
#include "tools/common/parse.h"
#include "tools/mqtt/mqtt_output.h"

namespace {

using namespace mqtt_test;

site::UnitEvent told(site::UnitEvent::Kind kind, const std::string& unit, const std::string& reason,
                     const site::SiteInfo& now) {
  site::UnitEvent e;
  e.kind = kind;
  e.unit = unit;
  e.reason = reason;
  e.site = std::make_shared<const site::SiteInfo>(now);
  return e;
}

std::map<std::string, std::string> retained_now(TempDir& dir, Broker& broker) {
  std::map<std::string, std::string> now;
  for (const Message& m : retained(dir, broker, "velmora/room/#")) now[m.topic] = m.payload;
  return now;
}

Json::Value parsed(const std::string& state) {
  Json::Value v;
  std::string error;
  if (!state.empty()) {
    EXPECT_TRUE(tools::parse_json(state, v, error)) << error << ": " << state;
  }
  return v;
}
bool online_in(const std::string& state) { return parsed(state)["online"].asBool(); }
long completed_in(const std::string& state) {
  return static_cast<long>(parsed(state)["cycles_completed"].asInt64());
}

}  // namespace

TEST(MqttReload, RemovedUnitRetainsOfflineAddedUnitIsPublished) {
  TempDir dir;
  Broker broker{dir};
  ASSERT_TRUE(broker.start()) << broker.log();
  mqtt::MqttConfig config;
  config.host = "127.0.0.1";
  config.port = broker.port();
  config.document = true;
  config.log = [](const std::string&) {};
  mqtt::MqttOutput out(config, site_of("room", {"keep", "gone"}), nullptr);
  std::string error;
  ASSERT_TRUE(out.start(error)) << error;
  ASSERT_TRUE(out.wait_connected(5)) << out.status().error;

  out.handle(cycle("keep", 1, 0, "{\"k\":1}\n"));
  out.handle(cycle("gone", 1, 0, "{\"g\":1}\n"));
  const site::SiteInfo after = site_of("room", {"keep", "fresh"});
  out.handle(told(site::UnitEvent::Kind::unit_removed, "gone", "removed", after));
  out.handle(cycle("gone", 2, 1, "{\"g\":2}\n"));  // late: a removed unit is heard no more
  out.handle(told(site::UnitEvent::Kind::unit_added, "fresh", "", after));
  out.handle(cycle("fresh", 1, 1, "{\"f\":1}\n"));
  // A changed unit starts again: its counts from its new first cycle.
  out.handle(cycle("keep", 2, 1, "{\"k\":2}\n"));
  out.handle(told(site::UnitEvent::Kind::unit_removed, "keep", "changed", after));
  out.handle(told(site::UnitEvent::Kind::unit_added, "keep", "", after));
  out.handle(cycle("keep", 1, 2, "{\"k\":3}\n"));

  std::map<std::string, std::string> now;
  for (int i = 0; i < 15; ++i) {  // each look takes up to a second
    now = retained_now(dir, broker);
    if (now.count("velmora/room/fresh/document") != 0 && now.count("velmora/room/gone/state") != 0 &&
        !online_in(now["velmora/room/gone/state"]) &&
        completed_in(now["velmora/room/keep/state"]) == 1)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(now.count("velmora/room/gone/state"), 1u);
  EXPECT_FALSE(online_in(now["velmora/room/gone/state"]));
  EXPECT_EQ(now["velmora/room/gone/document"], "{\"g\":1}\n");
  EXPECT_EQ(now["velmora/room/fresh/document"], "{\"f\":1}\n");
  ASSERT_EQ(now.count("velmora/room/fresh/state"), 1u);
  EXPECT_TRUE(online_in(now["velmora/room/fresh/state"]));
  EXPECT_TRUE(online_in(now["velmora/room/keep/state"]));
  EXPECT_EQ(completed_in(now["velmora/room/keep/state"]), 1);
  out.stop();
}
