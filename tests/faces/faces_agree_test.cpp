// What the faces show of one unit: the page's unit JSON in the one value form with its history
// state, and the alarms of the smoke scenario the same on the page, in the alarm log and in
// /metrics, whatever the unit's mode.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tools/alarm_log/alarm_log.h"
#include "tools/metrics/metrics_output.h"
#include "tools/site/site_runner.h"
#include "tools/web/web_output.h"

namespace {

using test_support::TempDir;
using test_support::wait_until;

site::UnitEvent event(site::UnitEvent::Kind kind, const std::string& unit) {
  site::UnitEvent e;
  e.kind = kind;
  e.unit = unit;
  e.time = site::WallClock::now();
  return e;
}

// The point ids of the alarms each face shows standing for a unit.
std::set<std::string> page_alarms(web::WebOutput& page, const std::string& unit) {
  Json::Value v;
  std::set<std::string> ids;
  if (!page.unit_json(unit, v)) return {"no unit"};
  for (const Json::Value& a : v["alarms"]) ids.insert(a["point_id"].asString());
  return ids;
}

std::set<std::string> log_alarms(const alarm_log::AlarmLog& log, const std::string& unit) {
  std::set<std::string> ids;
  for (const alarm_log::Entry& e : log.entries(unit, 0, INT64_MAX, 1000))
    if (e.active()) ids.insert(e.id);
  return ids;
}

std::set<std::string> metrics_alarms(const metrics::MetricsOutput& m, const std::string& unit) {
  std::set<std::string> ids;
  std::istringstream in(m.render());
  const std::string head = "velmora_alarm_active{site=\"room\",unit=\"" + unit + "\",alarm=\"";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(head, 0) != 0) continue;
    const size_t end = line.find('"', head.size());
    if (line.substr(line.size() - 2) == " 1") ids.insert(line.substr(head.size(), end - head.size()));
  }
  return ids;
}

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
// thresholds): both show smoke, and only smoke, on the page, in the alarm log and in /metrics.
TEST(FacesAgree, TheSmokeScenarioGivesTheSameAlarmsOnEveryFaceInEveryMode) {
  TempDir dir;
  const std::string scenario = std::string(VELMORA_SOURCE_DIR) + "/examples/crac-2-smoke.json";
  const std::string text =
      "{\"name\": \"room\", \"lines\": [{\"units\": ["
      "{\"name\": \"default\", \"slave\": 1, \"interval_s\": 0.05, \"scenario\": \"" + scenario + "\"}, "
      "{\"name\": \"mode-0\", \"slave\": 2, \"interval_s\": 0.05, \"scenario\": \"" + scenario +
      "\", \"settings\": {\"appSetting\": {\"b_mode\": 0}}}]}]}";
  site::SiteConfig config;
  std::string error;
  ASSERT_TRUE(site::parse_site(text, dir.path, config, error)) << error;
  site::SiteRunner runner(config, site::RunOptions{}, VELMORA_PLUGIN_PATH);
  auto log = std::make_shared<alarm_log::AlarmLog>(std::vector<std::string>{"default", "mode-0"},
                                                   dir.path);
  std::vector<std::string> warnings;
  log->open(warnings);
  auto page = std::make_shared<web::WebOutput>(runner.info());
  auto metrics = std::make_shared<metrics::MetricsOutput>(runner.info());
  runner.add_output(log, 1024);
  runner.add_output(page, 1024);
  runner.add_output(metrics, 1024);
  ASSERT_TRUE(runner.start(error)) << error;

  const std::set<std::string> smoke = {"indoor.smoke"};
  for (const std::string unit : {"default", "mode-0"}) {
    EXPECT_TRUE(wait_until([&] {
      return page_alarms(*page, unit) == smoke && log_alarms(*log, unit) == smoke &&
             metrics_alarms(*metrics, unit) == smoke;
    })) << unit;
    EXPECT_EQ(page_alarms(*page, unit), smoke) << unit;
    EXPECT_EQ(log_alarms(*log, unit), smoke) << unit;
    EXPECT_EQ(metrics_alarms(*metrics, unit), smoke) << unit;
  }
  runner.stop();
  runner.wait();
  // Written to each unit's log on disk, once.
  for (const std::string unit : {"default", "mode-0"}) {
    std::ifstream in(dir.path + "/" + unit + "/alarms.log");
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
      ++lines;
      EXPECT_NE(line.find("\"id\":\"indoor.smoke\""), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 1) << unit;
  }
}
