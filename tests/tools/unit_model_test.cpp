// The simulated unit's model: the room follows what the unit does, the unit follows its
// registers, faults raise the alarms their conditions raise, and one seed gives one run.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <fstream>
#include <set>
#include <sstream>

#include <json/json.h>

#include "tests/e2e/process.h"
#include "tools/simulator/scenario.h"
#include "tools/simulator/unit_model.h"

namespace {

using sim::UnitImage;
using sim::UnitModel;

// Registers hold signed tenths in 16 bits, so the cast to int16_t must come before the division:
// 220 reads as 22.0, and 0xFFF6 as -1.0 rather than 6552.6.
double tenths(const UnitImage& image, int address) {
  return static_cast<int16_t>(image.reg(address)) / 10.0;
}
// A counter spans two registers, high word first: 1 at `address` and 2 at the next one give 65538.
// Reading only one of them would miss a carry between the words.
uint32_t counter(const UnitImage& image, int address) {
  return (static_cast<uint32_t>(image.reg(address)) << 16) | image.reg(address + 1);
}

// Uses EXPECT because gtest's ASSERT macros can't return from a function with a result. A scenario
// that fails to parse is therefore recorded as a failure and the calling test goes on with
// whatever events were read.
std::vector<sim::FaultEvent> events_of(const std::string& scenario) {
  sim::Scenario s;
  std::string error;
  EXPECT_TRUE(sim::read_scenario_text(scenario, s, error)) << error;
  return s.events;
}

// Runs the model in one-second steps for four hours, so the energy counter is checked at every
// step and a brief drop can't hide between samples.
TEST(UnitModel, ReturnAirSettlesOnANewSetPointAndTheCountersOnlyRise) {
  UnitImage image;
  UnitModel model(sim::ModelParams{});
  image.set_reg(3501, 220);  // 22.0 degC, from 24.5
  uint32_t energy = counter(image, 8801);
  const uint16_t compressor_hours = image.reg(8110);
  // Both start outside the expected temperatures, so the first sample taken after the settling
  // time replaces them.
  double lowest = 100, highest = -100;
  for (int t = 1; t <= 4 * 3600; ++t) {
    model.advance_to(t, image);
    ASSERT_GE(counter(image, 8801), energy) << "energy went down at " << t << " s";
    energy = counter(image, 8801);
    // Two stages take about 0.7 K a minute out of the room: 2.5 K in under ten minutes.
    if (t >= 900) {
      lowest = std::min(lowest, tenths(image, 7005));
      highest = std::max(highest, tenths(image, 7005));
    }
  }
  EXPECT_GE(lowest, 22.0 - 0.5);
  EXPECT_LE(highest, 22.0 + 0.5);
  EXPECT_GT(highest - lowest, 0.1) << "the compressor's stages cycle, so the air moves";
  // A fresh image supplies the starting count, since `energy` has been overwritten on each step.
  EXPECT_GT(counter(image, 8801), counter(UnitImage(), 8801)) << "the unit used energy";
  EXPECT_GT(image.reg(8110), compressor_hours) << "four hours of compressor running";
  EXPECT_LT(tenths(image, 7003), tenths(image, 7005)) << "supply air leaves colder than it returns";
}

TEST(UnitModel, SwitchedOffTheUnitStopsAndTheRoomWarms) {
  UnitImage image;
  UnitModel model(sim::ModelParams{});
  // The unit runs for a minute first, so the later zeros show a stop and not just a model that has
  // never been advanced.
  model.advance_to(60, image);
  const double before = tenths(image, 7005);
  image.set_reg(3510, 0);
  model.advance_to(360, image);
  EXPECT_GT(tenths(image, 7005), before + 3) << "18 kW into the room with nothing cooling it";
  EXPECT_EQ(image.bit(8131), 0);  // compressor
  EXPECT_EQ(image.bit(7007), 0);  // supply fan
  EXPECT_EQ(image.bit(7001), 0);  // the unit's on/off state
  // The mask looks at bits 0 and 6 alone: bit 0 must be clear and bit 6 set, whatever the other
  // bits of the register hold.
  EXPECT_EQ(image.reg(7001) & 0x0041, 0x0040) << "not cooling, switched off by hand";
  // The register resolves 0.1, so this tolerance accepts only a raw value of 0.
  EXPECT_NEAR(tenths(image, 7087), 0, 0.05) << "no power drawn";
}

// Each fault raises the alarm points the unit's controller raises for its condition, and its
// repair clears them; a point the fault's condition does not touch stays clear.
TEST(UnitModel, FaultsRaiseTheirAlarmsWhenTheirConditionHoldsAndClearAfterRepair) {
  struct Case {
    const char* fault;
    std::vector<int> bits;  // raised while the fault stands
    double raised_by_s;     // model seconds after the fault
  };
  const Case cases[] = {
      {"fan_failure", {7042, 7043}, 600},   // airflow loss at once, high return air later
      {"filter_clogging", {7032}, 600},
      {"compressor_high_pressure", {8101, 8121, 7043}, 900},
      {"water_leak", {7023}, 2},
      {"smoke", {7022}, 2},
      {"phase_loss", {7019}, 2},
      {"high_heat_load", {7043}, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Later than the slowest alarm deadline, 60 + 1200 = 1260 s, so each alarm is checked while
    // its fault still stands.
    const int repair_at = 2400;
    UnitImage image;
    // The scenario holds two events for the same fault: it begins at 60 s and is repaired at 2400
    // s.
    UnitModel model(sim::ModelParams{},
                    events_of(std::string(R"({"events": [{"at_s": 60, "fault": ")") + c.fault +
                              R"("}, {"at_s": )" + std::to_string(repair_at) +
                              R"(, "repair": ")" + c.fault + R"("}]})"));
    model.advance_to(59, image);
    for (int bit : c.bits) EXPECT_EQ(image.bit(bit), 0) << "bit " << bit << " before the fault";
    // The deadline counts from the fault, not from the start: 600 means model second 660. The
    // alarm may come at any time up to then, but must still be raised at that moment.
    model.advance_to(60 + c.raised_by_s, image);
    for (int bit : c.bits) EXPECT_EQ(image.bit(bit), 1) << "bit " << bit << " during the fault";
    EXPECT_EQ(image.bit(7044), 0) << "no low-temperature alarm";
    // Half an hour is left for recovery, because an alarm that depends on room temperature can
    // clear only once the air has cooled again.
    model.advance_to(repair_at + 1800, image);
    for (int bit : c.bits) EXPECT_EQ(image.bit(bit), 0) << "bit " << bit << " after the repair";
  }
}

TEST(UnitModel, OneSeedGivesOneRunAndWhatTheScenarioFixesWinsOverTheModel) {
  // Each call builds its own image and model, so two runs share nothing but the seed. The result
  // is 20 samples of six registers, 120 values in time order.
  auto run = [](uint32_t seed) {
    sim::ModelParams p;
    p.seed = seed;
    UnitImage image;
    UnitModel model(p);
    // Pins bit 7022 to 1 and register 7006 to 555. Both are checked after every advance, as a
    // model step that overwrote them would break the scenario's precedence.
    model.set_pinned({{7022, 1}}, {{7006, 555}});
    std::vector<uint16_t> seen;
    for (int t = 60; t <= 1200; t += 60) {
      model.advance_to(t, image);
      for (int address : {7003, 7005, 7006, 7011, 7087, 8802}) seen.push_back(image.reg(address));
      EXPECT_EQ(image.bit(7022), 1);
      EXPECT_EQ(image.reg(7006), 555);
    }
    return seen;
  };
  EXPECT_EQ(run(7), run(7));
  // The pinned 7006 is equal in both runs, so the difference has to come from one of the other
  // sampled registers.
  EXPECT_NE(run(7), run(8)) << "the sensors' noise follows the seed";
}

TEST(UnitModel, ScenarioEventsAndModelSettingsAreCheckedWhole) {
  const char* bad_scenarios[] = {
      R"({"events": {"at_s": 1}})",
      R"({"events": [{"at_s": -1, "fault": "smoke"}]})",
      R"({"events": [{"at_s": 10, "fault": "meteor"}]})",
      R"({"events": [{"at_s": 10, "fault": "smoke", "repair": "smoke"}]})",
      R"({"events": [{"fault": "smoke"}]})",
  };
  for (const char* text : bad_scenarios) {
    sim::Scenario s;
    std::string error;
    EXPECT_FALSE(sim::read_scenario_text(text, s, error)) << text;
    EXPECT_FALSE(error.empty());
  }
  // In order: not an object, a negative load, an unknown name, a fractional seed, and a number
  // given as text.
  const char* bad_settings[] = {R"("yes")", R"({"load_kw": -1})", R"({"speed_of_light": 1})",
                                R"({"seed": 1.5})", R"({"cop": "3"})"};
  for (const char* text : bad_settings) {
    Json::Value json;
    Json::Reader().parse(text, json);
    sim::ModelParams p;
    std::string error;
    EXPECT_FALSE(sim::read_model_params(json, p, error)) << text;
    EXPECT_EQ(p.load_kw, sim::ModelParams{}.load_kw) << "nothing changed by a bad setting";
  }
  // Names only two settings, which shows that a partial object is accepted.
  Json::Value good;
  Json::Reader().parse(R"({"load_kw": 30, "seed": 4})", good);
  sim::ModelParams p;
  std::string error;
  ASSERT_TRUE(sim::read_model_params(good, p, error)) << error;
  EXPECT_EQ(p.load_kw, 30);
  EXPECT_EQ(p.seed, 4u);
}

// As a person runs it: the built-in unit with its model, time-scaled, shows moving air and
// raises an alarm a fault brings.
TEST(UnitModel, PollOfTheModelledBuiltInUnitShowsTheAirMoveAndAFaultsAlarm) {
  e2e::TempDir dir;
  const std::string scenario = dir.path + "/fan.json";
  std::ofstream(scenario) << R"({"events": [{"at_s": 120, "fault": "fan_failure"}]})";
  // At speed 300 an interval of 0.2 s covers about 60 model seconds, so the fault at 120 s falls a
  // few cycles into the 30, leaving documents from both before and after it.
  const e2e::Result r = e2e::host({"poll", "--model", "--speed", "300", "--interval", "0.2",
                                   "--cycles", "30", "--json", "--scenario", scenario}, 120);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> return_air;
  std::vector<std::string> airflow_alarm;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '{') continue;  // the plug-in's own lines
    Json::Value doc;
    ASSERT_TRUE(Json::Reader().parse(line, doc)) << line;
    return_air.insert(doc["室内机状态回风平均温度"].asString());
    airflow_alarm.push_back(doc["室内机状态气流丢失告警"].asString());
  }
  // Expects one document per cycle. It must be an ASSERT, since front() and back() below are
  // undefined on an empty vector.
  ASSERT_EQ(airflow_alarm.size(), 30u);
  EXPECT_GE(return_air.size(), 3u) << "the return air takes several values";
  EXPECT_NE(airflow_alarm.front(), airflow_alarm.back()) << "clear at first, raised by the fault";
}

}  // namespace
