// The alarm log's files and its view of a restart, in process: events fed as the engine sends
// them, files in a fresh directory.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tools/alarm_log/alarm_log.h"
#include "tools/alarm_log/log_file.h"

namespace {

using test_support::TempDir;
using test_support::read_file;

off_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The first alarm points of the catalog, by their names.
std::vector<std::string> alarm_points(size_t count) {
  std::vector<std::string> names;
  for (const site::SignalInfo& s : site::signal_catalog())
    if (s.kind == site::SignalKind::alarm && names.size() < count) names.push_back(s.name);
  return names;
}

// A completed cycle after which the engine has exactly the alarm points `set` standing. Its
// record has none set: the log takes the engine's word, never the record's points.
site::UnitEvent cycle(const std::string& unit, int64_t ms, const std::vector<std::string>& set) {
  site::UnitEvent e;
  e.kind = site::UnitEvent::Kind::cycle_completed;
  e.unit = unit;
  e.time = site::WallClock::time_point(std::chrono::milliseconds(ms));
  e.values = std::make_shared<std::vector<site::SignalValue>>(site::signal_catalog().size());
  auto active = std::make_shared<std::vector<int>>();
  for (const std::string& name : set) active->push_back(site::find_signal(name));
  std::sort(active->begin(), active->end());
  e.active_alarms = active;
  return e;
}

// The engine's transition of one alarm point.
site::UnitEvent transition(const std::string& unit, int64_t ms, const std::string& name,
                           bool raised) {
  site::UnitEvent e;
  e.kind = site::UnitEvent::Kind::alarm;
  e.unit = unit;
  e.time = site::WallClock::time_point(std::chrono::milliseconds(ms));
  e.raised = raised;
  e.alarm_index = site::find_signal(name);
  const site::SignalInfo& s = site::signal_catalog()[e.alarm_index];
  e.alarm_name = s.name;
  e.alarm_id = s.id;
  e.alarm_label = s.label;
  return e;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             site::WallClock::now().time_since_epoch()).count();
}

const alarm_log::Entry* find(const std::vector<alarm_log::Entry>& list, const std::string& name) {
  for (const auto& e : list)
    if (e.name == name) return &e;
  return nullptr;
}

}  // namespace

// A power cut mid-line: the reader skips the torn line, opening cuts it off, and the next event
// starts on a line of its own.
TEST(AlarmLogFile, ATornLastLineIsSkippedAndCutOffBeforeTheNextLine) {
  TempDir dir;
  const std::string path = dir.path + "/alarms.log";
  const std::string whole = alarm_log::event_line({1000, true, "烟雾告警", "12018"}) +
                            alarm_log::event_line({2000, true, "水浸告警", "12018"});
  const std::string torn = alarm_log::event_line({3000, false, "烟雾告警", "12018"}).substr(0, 25);
  std::ofstream(path, std::ios::binary) << whole << torn;

  size_t skipped = 0;
  const auto events = alarm_log::read_events(whole + torn, &skipped);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(skipped, 1u);
  EXPECT_EQ(events[1].name, "水浸告警");
  EXPECT_TRUE(events[1].raised);

  alarm_log::LogFile file;
  std::vector<alarm_log::Event> read;
  std::string error;
  ASSERT_TRUE(file.open(path, {}, read, error)) << error;
  EXPECT_EQ(read.size(), 2u);
  EXPECT_EQ(read_file(path), whole);
  ASSERT_TRUE(file.append({4000, false, "烟雾告警", "12018"}, {}, 4000, error)) << error;
  const auto after = alarm_log::read_events(read_file(path), &skipped);
  EXPECT_EQ(skipped, 0u);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2].time_ms, 4000);
  EXPECT_FALSE(after[2].raised);
}

// Lines that are not events (garbage, wrong kinds, a missing name) are skipped one by one.
TEST(AlarmLogFile, LinesThatAreNotEventsAreSkipped) {
  const std::string text = std::string("not json\n") +
                           "{\"time_ms\":\"5\",\"event\":\"raised\",\"name\":\"a\"}\n"
                           "{\"time_ms\":5,\"event\":\"set\",\"name\":\"a\"}\n"
                           "{\"time_ms\":5,\"event\":\"raised\",\"name\":\"\"}\n"
                           "{\"time_ms\":5,\"event\":\"raised\",\"name\":\"a\"} x\n" +
                           alarm_log::event_line({7, true, "a", ""});
  size_t skipped = 0;
  const auto events = alarm_log::read_events(text, &skipped);
  EXPECT_EQ(skipped, 5u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].time_ms, 7);
}

// Lines anyone with access to the folder could have written: each hostile one is skipped and
// counted, said in one warning, and the good lines around it still make the unit's log.
TEST(AlarmLogOutput, HostileLinesAreSkippedAndCountedNeverTheStartStopped) {
  TempDir dir;
  const auto names = alarm_points(2);
  ASSERT_EQ(names.size(), 2u);
  ASSERT_EQ(::mkdir((dir.path + "/u").c_str(), 0755), 0);
  const int64_t t = now_ms() - 10000;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_in_event = "{\"time_ms\":5,\"event\":\"raised\",\"name\":\"a\",\"id\":" +
                                    std::string(50, '[') + std::string(50, ']') + "}";
  const std::string long_name = alarm_log::event_line({t, true, std::string(5000, 'x'), "x"});
  std::ofstream(dir.path + "/u/alarms.log", std::ios::binary)
      << alarm_log::event_line({t, true, names[0], "first"}) << deep << "\n"
      << deep_in_event << "\n" << long_name
      << alarm_log::event_line({t + 1000, true, names[1], "second"});

  alarm_log::AlarmLog log({"u"}, dir.path);
  std::vector<std::string> warnings;
  log.open(warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("3 lines"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find(dir.path + "/u/alarms.log"), std::string::npos) << warnings[0];
  const auto list = log.entries("u", 0, INT64_MAX, 10);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, names[1]);
  EXPECT_EQ(list[1].name, names[0]);
  // The log goes on being written after the skipped lines.
  EXPECT_EQ(log.path("u"), dir.path + "/u/alarms.log");
}

// Thousands of events in a small bound: the two files never hold more than it, the newest
// events are kept, and an alarm that stands through every rotation keeps its beginning.
TEST(AlarmLogFile, StaysWithinItsBoundAndKeepsTheBeginningOfAStandingAlarm) {
  TempDir dir;
  const std::string path = dir.path + "/alarms.log";
  alarm_log::FileBounds bounds;
  bounds.max_bytes = 4096;
  alarm_log::LogFile file;
  std::vector<alarm_log::Event> read;
  std::string error;
  ASSERT_TRUE(file.open(path, bounds, read, error)) << error;
  const alarm_log::Event standing{100, true, "长期告警", "12018"};
  ASSERT_TRUE(file.append(standing, {}, 100, error));
  for (int i = 0; i < 2000; ++i) {
    const int64_t t = 1000 + i;
    ASSERT_TRUE(file.append({t, i % 2 == 0, "闪烁告警", "12018"}, {standing}, t, error)) << error;
    ASSERT_LE(size_of(path) + size_of(path + ".1"), static_cast<off_t>(bounds.max_bytes)) << i;
  }
  alarm_log::LogFile again;
  ASSERT_TRUE(again.open(path, bounds, read, error)) << error;
  alarm_log::UnitAlarms alarms;
  for (const auto& e : read) alarms.apply(e);
  const alarm_log::Entry* s = alarms.standing("长期告警");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->raised_ms, 100);
  ASSERT_FALSE(read.empty());
  EXPECT_EQ(read.back().time_ms, 2999);
}

// Rotation by age: a file whose first line is older than half the age limit is rotated, and the
// log forgets alarms that cleared before the limit.
TEST(AlarmLogFile, OldLinesAreRotatedAwayAndForgotten) {
  TempDir dir;
  const std::string path = dir.path + "/alarms.log";
  alarm_log::FileBounds bounds;
  bounds.max_age_ms = 1000;
  alarm_log::LogFile file;
  std::vector<alarm_log::Event> read;
  std::string error;
  ASSERT_TRUE(file.open(path, bounds, read, error));
  ASSERT_TRUE(file.append({0, true, "a", ""}, {}, 0, error));
  ASSERT_TRUE(file.append({10, false, "a", ""}, {}, 10, error));
  ASSERT_TRUE(file.append({600, true, "b", ""}, {}, 600, error));
  ASSERT_TRUE(file.append({1300, true, "c", ""}, {}, 1300, error));
  ASSERT_TRUE(file.append({1900, true, "d", ""}, {}, 1900, error));
  // Two rotations: the lines of "a" are gone from both files.
  const std::string both = read_file(path + ".1") + read_file(path);
  EXPECT_EQ(both.find("\"a\""), std::string::npos) << both;
  EXPECT_NE(both.find("\"d\""), std::string::npos) << both;

  alarm_log::UnitAlarms alarms;
  alarms.apply({0, true, "x", ""});
  alarms.apply({10, false, "x", ""});
  alarms.apply({20, true, "y", ""});
  alarms.apply({30, true, "z", ""});
  alarms.apply({40, false, "z", ""});
  alarms.trim(35, 100);
  ASSERT_EQ(alarms.entries().size(), 2u);
  EXPECT_EQ(alarms.entries()[0].name, "y");  // standing: kept whatever its age
  EXPECT_EQ(alarms.entries()[1].name, "z");
  alarms.trim(0, 1);
  ASSERT_EQ(alarms.entries().size(), 1u);
  EXPECT_EQ(alarms.entries()[0].name, "y");
}

// Across a restart: an alarm that stood before it and is still set at the first cycle stays one
// alarm with its first time; one the first cycle no longer has set is closed at that cycle.
TEST(AlarmLogOutput, ARestartKeepsStandingAlarmsAndClosesThoseThatClearedMeanwhile) {
  TempDir dir;
  const auto names = alarm_points(3);
  ASSERT_EQ(names.size(), 3u);
  const std::string &smoke = names[0], &water = names[1], &pressure = names[2];
  const int64_t t0 = now_ms() - 60000;
  {
    alarm_log::AlarmLog log({"crac-1", "crac-2"}, dir.path);
    std::vector<std::string> warnings;
    log.open(warnings);
    EXPECT_TRUE(warnings.empty());
    log.handle(cycle("crac-1", t0, {smoke, water}));
    log.handle(cycle("crac-1", t0 + 500, {smoke, water}));
    log.handle(cycle("crac-1", t0 + 1000, {smoke, water, pressure}));
    log.handle(cycle("crac-1", t0 + 5000, {smoke, water}));
    log.handle(cycle("crac-2", t0 + 30, {smoke}));
  }
  EXPECT_NE(read_file(dir.path + "/crac-1/alarms.log").find(water), std::string::npos);

  alarm_log::AlarmLog log({"crac-1", "crac-2"}, dir.path);
  std::vector<std::string> warnings;
  log.open(warnings);
  const int64_t restart = t0 + 40000;
  // The first cycle has the smoke alarm still set, not the water alarm.
  log.handle(cycle("crac-1", restart, {smoke}));
  const auto list = log.entries("crac-1", 0, INT64_MAX, 100);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, pressure);  // newest raised first
  EXPECT_EQ(list[0].cleared_ms - list[0].raised_ms, 4000);
  const alarm_log::Entry* s = find(list, smoke);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->raised_ms, t0);
  EXPECT_TRUE(s->active());
  EXPECT_EQ(s->id, site::signal_catalog()[site::find_signal(smoke)].id);
  const alarm_log::Entry* w = find(list, water);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->raised_ms, t0);
  EXPECT_EQ(w->cleared_ms, restart);
  EXPECT_DOUBLE_EQ(w->duration_s(0), 40.0);
  // crac-2 has completed no cycle yet: its alarm still stands.
  const auto other = log.entries("crac-2", 0, INT64_MAX, 100);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_TRUE(other[0].active());
  // Every unit, newest first; a range that ends before an alarm was raised leaves it out.
  EXPECT_EQ(log.entries("", 0, INT64_MAX, 100).size(), 4u);
  EXPECT_EQ(log.entries("", 0, t0 + 15, 100).size(), 2u);
  // Read back once more: the closing was written, the smoke alarm raised in one line only.
  alarm_log::AlarmLog third({"crac-1"}, dir.path);
  third.open(warnings);
  const auto again = third.entries("crac-1", 0, INT64_MAX, 100);
  ASSERT_EQ(again.size(), 3u);
  ASSERT_NE(find(again, water), nullptr);
  EXPECT_EQ(find(again, water)->cleared_ms, restart);
  const std::string text = read_file(dir.path + "/crac-1/alarms.log");
  size_t raised = 0;
  const std::string quoted = "\"" + smoke + "\"";
  for (size_t at = 0; (at = text.find(quoted, at)) != std::string::npos; ++at) ++raised;
  EXPECT_EQ(raised, 1u) << text;
}

// The engine's transitions make the log, cycle events or not (those a slow output drops): an
// alarm that stood one cycle between two dropped cycle events is in it with its times. The
// plug-in's rule events name no point and are not the log's.
TEST(AlarmLogOutput, TheEnginesTransitionsMakeTheLog) {
  TempDir dir;
  const auto names = alarm_points(2);
  ASSERT_EQ(names.size(), 2u);
  alarm_log::AlarmLog log({"u"}, dir.path);
  std::vector<std::string> warnings;
  log.open(warnings);
  const int64_t t = now_ms() - 10000;
  log.handle(cycle("u", t, {}));
  log.handle(transition("u", t + 1000, names[0], true));
  log.handle(transition("u", t + 2000, names[1], true));
  log.handle(transition("u", t + 3000, names[0], false));
  // The same raising told twice is one alarm; a clearing of what does not stand is nothing.
  log.handle(transition("u", t + 3500, names[1], true));
  log.handle(transition("u", t + 3600, names[0], false));
  site::UnitEvent rule;
  rule.kind = site::UnitEvent::Kind::alarm;
  rule.unit = "u";
  rule.raised = true;
  rule.alarm_name = "rule";
  rule.alarm_id = "12018";
  log.handle(rule);
  // And for a unit not in the site, nothing.
  log.handle(transition("stranger", t, names[0], true));

  const auto list = log.entries("u", 0, INT64_MAX, 10);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, names[1]);
  EXPECT_TRUE(list[0].active());
  EXPECT_EQ(list[0].raised_ms, t + 2000);
  EXPECT_EQ(list[0].id, site::signal_catalog()[site::find_signal(names[1])].id);
  EXPECT_EQ(list[1].name, names[0]);
  EXPECT_EQ(list[1].raised_ms, t + 1000);
  EXPECT_EQ(list[1].cleared_ms, t + 3000);
  EXPECT_FALSE(log.has_unit("stranger"));
  // Written as they came: read back by a new log, the same two.
  alarm_log::AlarmLog again({"u"}, dir.path);
  again.open(warnings);
  EXPECT_TRUE(warnings.empty());
  const auto read = again.entries("u", 0, INT64_MAX, 10);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].cleared_ms, t + 3000);
  EXPECT_TRUE(read[0].active());
}

// Without a history directory the log lives in memory; a directory that cannot be made is said
// and the unit's log goes on in memory.
TEST(AlarmLogOutput, WithoutAFolderTheLogIsKeptInMemory) {
  TempDir dir;
  const std::string blocker = dir.path + "/file";
  std::ofstream(blocker) << "x";
  alarm_log::AlarmLog log({"u"}, blocker);
  std::vector<std::string> warnings;
  log.open(warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("in memory"), std::string::npos) << warnings[0];
  const int64_t t = now_ms() - 5000;
  log.handle(cycle("u", t, alarm_points(1)));
  log.handle(cycle("u", t + 2000, {}));
  const auto list = log.entries("u", 0, INT64_MAX, 10);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_DOUBLE_EQ(list[0].duration_s(0), 2.0);
}
