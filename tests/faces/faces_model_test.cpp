// A modelled unit whose fan fails and is then repaired, its model time sped up: the alarms its
// controller raises (airflow loss at once; the supply and return air's high temperatures once
// the air has warmed past their limits for the alarms' delay) stand on every face at once, and
// every face clears them after the repair.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/faces/faces_rig.h"
#include "tests/support/wait.h"

namespace {

using test_support::wait_until;

const std::string kAirflow = "indoor.airflow_loss";
const faces_test::Ids kFanFailure = {kAirflow, "indoor.supply_air_high_temp",
                                     "indoor.return_air_high_temp"};

}  // namespace

TEST(FacesModel, AFanFailureRaisesItsAlarmsOnEveryFaceAndTheRepairClearsThem) {
  if (!faces_test::FacesRig::broker_installed()) GTEST_SKIP() << "no mosquitto (scripts/install-deps broker)";
  // 600 model seconds a second: the fan fails half a second in and is repaired six seconds in;
  // the air takes some model minutes to pass its high-temperature limits, and some tens of model
  // minutes to come back under them.
  faces_test::FacesRig rig(R"({"name": "hall-b", "speed": 600, "lines": [{"units": [
      {"name": "crac-5", "slave": 1, "interval_s": 0.1, "model": {"seed": 5},
       "scenario": "fan.json"}]}]})");
  rig.write("fan.json", R"({"events": [{"at_s": 300, "fault": "fan_failure"},
                                        {"at_s": 3600, "repair": "fan_failure"}]})");
  std::string error;
  ASSERT_TRUE(rig.start(error)) << error;

  const std::string unit = "crac-5";
  EXPECT_TRUE(wait_until([&] { return rig.all_show(unit, kFanFailure); })) << rig.shown(unit);
  EXPECT_TRUE(wait_until([&] {
    return rig.all_show(unit, {}) && rig.log_entries(unit).size() >= kFanFailure.size();
  })) << rig.shown(unit);
  rig.stop();

  // On MQTT: each alarm raised once, then cleared once, each event naming its point. The airflow
  // is lost at once and the air warms after; the repair brings the airflow back at once and the
  // air cools after.
  const std::vector<Json::Value> events = rig.mqtt_alarm_events(unit);
  std::vector<std::string> raised, cleared;
  for (const Json::Value& e : events)
    (e["event"].asString() == "raised" ? raised : cleared).push_back(e["point"].asString());
  ASSERT_EQ(events.size(), 2 * kFanFailure.size());
  for (size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(events[i]["event"].asString(), i < kFanFailure.size() ? "raised" : "cleared") << i;
  EXPECT_EQ(faces_test::Ids(raised.begin(), raised.end()), kFanFailure);
  EXPECT_EQ(faces_test::Ids(cleared.begin(), cleared.end()), kFanFailure);
  EXPECT_EQ(raised.front(), kAirflow);
  EXPECT_EQ(cleared.front(), kAirflow);

  // In the alarm log: one entry each, raised and later cleared, the airflow's first both times.
  const std::vector<alarm_log::Entry> entries = rig.log_entries(unit);
  ASSERT_EQ(entries.size(), kFanFailure.size());
  const alarm_log::Entry* airflow = nullptr;
  faces_test::Ids logged;
  for (const alarm_log::Entry& e : entries) {
    logged.insert(e.id);
    if (e.id == kAirflow) airflow = &e;
    EXPECT_FALSE(e.active()) << e.id;
    EXPECT_LT(e.raised_ms, e.cleared_ms) << e.id;
  }
  EXPECT_EQ(logged, kFanFailure);
  ASSERT_NE(airflow, nullptr);
  for (const alarm_log::Entry& e : entries) {
    if (&e == airflow) continue;
    EXPECT_LT(airflow->raised_ms, e.raised_ms) << e.id;
    EXPECT_LT(airflow->cleared_ms, e.cleared_ms) << e.id;
  }
}
