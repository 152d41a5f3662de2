// What the faces show of one unit: the page's unit JSON in the one value form with its history
// state, and the alarms of the smoke scenario the same on the page, in the alarm log, in /metrics
// and on MQTT, whatever the unit's mode.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/faces/faces_rig.h"
#include "tests/support/wait.h"
#include "tools/site/signal_catalog.h"
#include "tools/web/web_output.h"

namespace {

using faces_test::event;
using test_support::wait_until;

}  // namespace

// The page's unit JSON: values as every face writes them (an analogue point at its precision,
// an alarm point true or false, a counter a whole number) and the unit's history state.
TEST(FacesAgree, ThePageWritesTheOneValueFormAndTheHistoryState) {
  site::SiteInfo info;
  info.name = "room";
  info.units = {{"stored", "l", 1, 1, "/var/lib/velmora/stored"}, {"plain", "l", 2, 2, ""}};
  web::WebOutput page(info);
  const auto& catalog = site::signal_catalog();
  const int temp = site::find_signal("indoor.return_air_temp_1");
  const int smoke = site::find_signal("indoor.smoke");
  int counter = -1;
  for (size_t i = 0; i < catalog.size() && counter < 0; ++i)
    if (catalog[i].kind == site::SignalKind::analogue && catalog[i].counter) counter = static_cast<int>(i);
  ASSERT_GE(temp, 0);
  ASSERT_GE(smoke, 0);
  ASSERT_GE(counter, 0);
  auto values = std::make_shared<std::vector<site::SignalValue>>(catalog.size());
  (*values)[temp].number = static_cast<float>(24.4);  // 24.399999618530273 as a double
  (*values)[counter].number = 1203.6;
  site::UnitEvent cycle = event(site::UnitEvent::Kind::cycle_completed, "stored");
  cycle.cycle = 1;
  cycle.values = values;
  cycle.record = std::make_shared<std::vector<uint8_t>>(839);
  cycle.active_alarms = std::make_shared<const std::vector<int>>();
  page.handle(cycle);

  Json::Value v;
  ASSERT_TRUE(page.unit_json("stored", v));
  EXPECT_EQ(web::WebOutput::text(v["values"][catalog[temp].name]), "24.4");
  EXPECT_EQ(v["values"][catalog[smoke].name], Json::Value(false));
  EXPECT_EQ(web::WebOutput::text(v["values"][catalog[counter].name]), "1204");

  // The history state: null without a history, "ok", "failing: <reason>", "ok" again.
  auto history = [&page](const std::string& unit) {
    Json::Value j;
    EXPECT_TRUE(page.unit_json(unit, j));
    return j["history"];
  };
  EXPECT_TRUE(history("plain").isNull());
  EXPECT_EQ(history("stored"), Json::Value("ok"));
  site::UnitEvent failed = event(site::UnitEvent::Kind::history_failed, "stored");
  failed.reason = "cannot append: No space left on device";
  page.handle(failed);
  EXPECT_EQ(history("stored"), Json::Value("failing: cannot append: No space left on device"));
  page.handle(cycle);  // polled on meanwhile
  EXPECT_EQ(history("stored").asString().rfind("failing: ", 0), 0u);
  // The site's list shows it too.
  const Json::Value units = page.units_json();
  ASSERT_EQ(units["units"].size(), 2u);
  EXPECT_EQ(units["units"][0]["history"].asString().rfind("failing: ", 0), 0u);
  page.handle(event(site::UnitEvent::Kind::history_resumed, "stored"));
  EXPECT_EQ(history("stored"), Json::Value("ok"));
}

// The smoke scenario on a unit in the default mode and on one in mode 0 (which evaluates no
// thresholds): both show smoke, and only smoke, on the page, in the alarm log, in /metrics and on
// MQTT (the alarm events, and the count of the unit's state).
TEST(FacesAgree, TheSmokeScenarioGivesTheSameAlarmsOnEveryFaceInEveryMode) {
  if (!faces_test::FacesRig::broker_installed()) GTEST_SKIP() << "no mosquitto (scripts/install-deps broker)";
  const std::string scenario = std::string(VELMORA_SOURCE_DIR) + "/examples/crac-2-smoke.json";
  faces_test::FacesRig rig(
      "{\"name\": \"room\", \"lines\": [{\"units\": ["
      "{\"name\": \"default\", \"slave\": 1, \"interval_s\": 0.05, \"scenario\": \"" + scenario + "\"}, "
      "{\"name\": \"mode-0\", \"slave\": 2, \"interval_s\": 0.05, \"scenario\": \"" + scenario +
      "\", \"settings\": {\"appSetting\": {\"b_mode\": 0}}}]}]}");
  std::string error;
  ASSERT_TRUE(rig.start(error)) << error;

  const faces_test::Ids smoke = {"indoor.smoke"};
  for (const std::string unit : {"default", "mode-0"})
    EXPECT_TRUE(wait_until([&] { return rig.all_show(unit, smoke); })) << unit << ": " << rig.shown(unit);
  rig.stop();
  for (const std::string unit : {"default", "mode-0"}) {
    SCOPED_TRACE(unit);
    // Raised once on MQTT, with the point's id and English label.
    const std::vector<Json::Value> events = rig.mqtt_alarm_events(unit);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"].asString(), "raised");
    EXPECT_EQ(events[0]["point"].asString(), "indoor.smoke");
    EXPECT_FALSE(events[0]["label"].asString().empty());
    // Written to the unit's log on disk, once.
    std::ifstream in(rig.log_file(unit));
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
      ++lines;
      EXPECT_NE(line.find("\"id\":\"indoor.smoke\""), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 1);
  }
}
