// A site against simulated lines on real pseudo-terminals: several units per line, each with its
// own document and history; a dead unit offline while the others go on; a command for one unit.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "tests/support/event_recorder.h"
#include "tests/support/temp_dir.h"
#include "tools/history/history_file.h"
#include "tools/site/site_runner.h"

namespace {

using test_support::TempDir;
using test_support::EventRecorder;

using site::UnitEvent;
using Kind = UnitEvent::Kind;

// A scenario that sets the unit's return-air set-point (3501) and its mean return-air
// temperature (7005), in tenths of a degree.
std::string scenario(int set_point, int mean_return) {
  return "{\"registers\": {\"3501\": " + std::to_string(set_point) + ", \"7005\": " +
         std::to_string(mean_return) + "}}";
}

double tenths(int value) { return static_cast<double>(static_cast<float>(value) / 10.0f); }

Json::Value parse(const std::string& text) {
  Json::Value v;
  std::istringstream in(text);
  in >> v;
  return v;
}

site::SiteConfig site_of(const std::string& text, const std::string& dir) {
  site::SiteConfig config;
  std::string error;
  EXPECT_TRUE(site::parse_site(text, dir, config, error)) << error;
  return config;
}

std::vector<uint8_t> words(std::initializer_list<uint16_t> list) {
  std::vector<uint8_t> out;
  for (uint16_t w : list) {
    uint8_t b[2];
    std::memcpy(b, &w, 2);
    out.insert(out.end(), b, b + 2);
  }
  return out;
}

}  // namespace

TEST(SiteRunner, EachUnitOfEachLineItsOwnDocumentAndHistory) {
  TempDir dir;
  struct Unit {
    std::string name;
    int line, slave, set_point, mean_return;
  };
  const std::vector<Unit> units = {{"a1", 0, 1, 201, 251}, {"a2", 0, 5, 212, 262},
                                   {"a3", 0, 9, 223, 273}, {"b1", 1, 1, 234, 284},
                                   {"b2", 1, 2, 245, 295}, {"b3", 1, 3, 256, 306}};
  std::string lines[2];
  for (const Unit& u : units) {
    dir.write(u.name + ".json", scenario(u.set_point, u.mean_return));
    std::string& line = lines[u.line];
    line += std::string(line.empty() ? "" : ", ") + "{\"name\": \"" + u.name +
            "\", \"slave\": " + std::to_string(u.slave) + ", \"scenario\": \"" + u.name +
            ".json\", \"history\": \"" + u.name + ".hist\", \"interval_s\": 0.05}";
  }
  const auto config = site_of("{\"name\": \"room\", \"lines\": [{\"units\": [" + lines[0] +
                                  "]}, {\"baud\": 19200, \"units\": [" + lines[1] + "]}]}",
                              dir.path);
  site::RunOptions options;
  options.cycles = 3;
  site::SiteRunner runner(config, options, VELMORA_PLUGIN_PATH);
  auto events = std::make_shared<EventRecorder>();
  runner.add_output(events, 1000);
  std::string error;
  ASSERT_TRUE(runner.start(error)) << error;
  runner.wait();

  std::vector<std::vector<uint8_t>> last_records;
  for (const Unit& u : units) {
    SCOPED_TRACE(u.name);
    const auto done = events->of(u.name, Kind::cycle_completed);
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(events->of(u.name, Kind::online).size(), 1u);
    history::Contents history;
    ASSERT_TRUE(history::read_file(dir.path + "/" + u.name + ".hist", history, error)) << error;
    ASSERT_EQ(history.records.size(), 3u);
    EXPECT_EQ(history.torn_bytes, 0);
    for (size_t i = 0; i < done.size(); ++i) {
      EXPECT_EQ(done[i].cycle, static_cast<long>(i + 1));
      EXPECT_EQ(done[i].requests, 13);
      ASSERT_TRUE(done[i].record && done[i].document);
      EXPECT_EQ(*done[i].record, history.records[i]);
      const Json::Value d = parse(*done[i].document);
      EXPECT_EQ(d["机组回风温度"].asDouble(), tenths(u.set_point));
      EXPECT_EQ(d["室内机状态回风平均温度"].asDouble(), tenths(u.mean_return));
    }
    const auto link = events->of(u.name, Kind::link_stats);
    ASSERT_FALSE(link.empty());
    ASSERT_GE(link.back().link->size(), 13u);
    for (size_t b = 0; b < 13; ++b) EXPECT_EQ((*link.back().link)[b].replies, 3);
    last_records.push_back(history.records.back());
    EXPECT_EQ(runner.simulated_line(static_cast<size_t>(u.line))->requests_served(u.slave), 39);
  }
  for (size_t i = 0; i < last_records.size(); ++i)
    for (size_t j = i + 1; j < last_records.size(); ++j)
      EXPECT_NE(last_records[i], last_records[j]) << units[i].name << " " << units[j].name;
  EXPECT_FALSE(runner.history_failed());
}

TEST(SiteRunner, DeadUnitGoesOfflineIsProbedAndComesBackWhileOthersCycle) {
  TempDir dir;
  const auto config = site_of(R"({"name": "room", "lines": [{"timeout_ms": 150, "probe_s": 0.6,
      "units": [{"name": "a", "slave": 1, "interval_s": 0.05},
                {"name": "dead", "slave": 2, "interval_s": 0.05},
                {"name": "c", "slave": 3, "interval_s": 0.05}]}]})",
                              dir.path);
  // The line is served here, its unit 2 silent before the runner sends its first request (the
  // runner's own simulated line only exists once it runs, when a first cycle may already be
  // answered); the runner opens it as a port, under the simulated line's name.
  const std::unique_ptr<site::SimulatedLine> line = site::make_simulated_line();
  std::string error;
  int exit_code = 0;
  ASSERT_TRUE(line->start(config.lines[0], error, exit_code)) << error;
  line->set_silent(2, true);
  auto served = config;
  served.lines[0].serial.device = line->path();
  std::ostringstream notices;
  site::RunOptions options;
  options.notices = &notices;
  site::SiteRunner runner(served, options, VELMORA_PLUGIN_PATH);
  auto events = std::make_shared<EventRecorder>();
  runner.add_output(events, 100000);
  ASSERT_TRUE(runner.start(error)) << error;

  ASSERT_TRUE(events->wait_for("dead", Kind::offline, 5));
  const size_t a_before = events->of("a", Kind::cycle_completed).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const size_t a_after = events->of("a", Kind::cycle_completed).size();
  const size_t c_after = events->of("c", Kind::cycle_completed).size();
  // While offline: a probe about every 0.6 s, each costing one timeout.
  const size_t dead_broken = events->of("dead", Kind::cycle_broken).size();
  EXPECT_GE(dead_broken, 4u);   // the three that made it offline, and probes
  EXPECT_LE(dead_broken, 7u);
  // The others kept their pace: a cycle takes about 0.055 s with the silence after each reply,
  // two units share the line, and the probes take a timeout each: about 9 unloaded. A line
  // stalled by the dead unit would give none or one; the slack is for loaded and sanitizer
  // builds (TSan at a load of 7 gave 4).
  EXPECT_GE(a_after - a_before, 3u);
  EXPECT_GE(c_after, 3u);

  line->set_silent(2, false);
  ASSERT_TRUE(events->wait_for("dead", Kind::cycle_completed, 3));
  runner.stop();
  runner.wait();

  // The dead unit's story: three broken cycles, offline, probes, online on its first answer.
  const auto kinds = events->kinds("dead");
  ASSERT_GE(kinds.size(), 6u);
  EXPECT_EQ(kinds[0], Kind::cycle_broken);
  EXPECT_EQ(kinds[1], Kind::cycle_broken);
  EXPECT_EQ(kinds[2], Kind::cycle_broken);
  EXPECT_EQ(kinds[3], Kind::offline);
  const auto online = std::find(kinds.begin(), kinds.end(), Kind::online);
  ASSERT_NE(online, kinds.end());
  EXPECT_EQ(*(online + 1), Kind::cycle_completed);
  EXPECT_EQ(events->of("dead", Kind::cycle_broken)[0].reason, "timeout");
  EXPECT_EQ(events->of("dead", Kind::cycle_broken)[0].request, "read_bits 7001 64");
  EXPECT_EQ(events->of("a", Kind::offline).size(), 0u);
  const std::string text = notices.str();
  EXPECT_NE(text.find("velmora-host: unit dead (slave 2 on simulated line 1) is offline after 3 "
                      "failed cycles; tried once every 0.6 s\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("velmora-host: unit dead is online again\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("unit a "), std::string::npos) << text;
}

TEST(SiteRunner, ControlCommandWritesOnlyItsUnitsSlave) {
  TempDir dir;
  dir.write("s.json", scenario(230, 240));
  const auto config = site_of(R"({"name": "room", "lines": [{"units": [
      {"name": "a", "slave": 1, "scenario": "s.json", "interval_s": 0.02},
      {"name": "b", "slave": 2, "scenario": "s.json", "interval_s": 0.02},
      {"name": "c", "slave": 3, "scenario": "s.json", "interval_s": 0.02}]}]})",
                              dir.path);
  site::SiteRunner runner(config, site::RunOptions{}, VELMORA_PLUGIN_PATH);
  auto events = std::make_shared<EventRecorder>();
  runner.add_output(events, 100000);
  std::string error;
  ASSERT_TRUE(runner.start(error)) << error;
  ASSERT_TRUE(events->wait_for("c", Kind::cycle_completed, 5));

  // A command while cycles run: it waits for the request under way and goes next.
  std::promise<site::ControlOutcome> result;
  site::ControlCommand command{"b", "write 3501 250", 206, words({3501, 250})};
  command.done = [&](const site::ControlOutcome& o) { result.set_value(o); };
  ASSERT_TRUE(runner.gate().submit(command, error)) << error;
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const site::ControlOutcome outcome = future.get();
  EXPECT_TRUE(outcome.accepted);
  EXPECT_TRUE(outcome.answered);
  EXPECT_TRUE(outcome.confirmed) << outcome.reason;
  EXPECT_EQ(outcome.status, 1);

  site::ControlCommand unknown{"nobody", "on", 100, {}};
  EXPECT_FALSE(runner.gate().submit(unknown, error));
  EXPECT_NE(error.find("no unit named 'nobody'"), std::string::npos) << error;

  // The next documents of b show the new set-point; a and c keep theirs.
  const size_t b_seen = events->of("b", Kind::cycle_completed).size();
  EXPECT_TRUE(events->wait_count("b", Kind::cycle_completed, b_seen + 2));
  runner.stop();
  runner.wait();

  site::SimulatedLine* line = runner.simulated_line(0);
  EXPECT_EQ(line->image(1)->reg(3501), 230);
  EXPECT_EQ(line->image(2)->reg(3501), 250);
  EXPECT_EQ(line->image(3)->reg(3501), 230);
  const auto results = events->of("b", Kind::control_result);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].command, "write 3501 250");
  EXPECT_TRUE(results[0].confirmed);
  EXPECT_TRUE(events->of("a", Kind::control_result).empty());
  EXPECT_EQ(parse(*events->of("b", Kind::cycle_completed).back().document)["机组回风温度"].asDouble(),
            25.0);
  EXPECT_EQ(parse(*events->of("a", Kind::cycle_completed).back().document)["机组回风温度"].asDouble(),
            23.0);
}

TEST(SiteRunner, AFloodOfCommandsIsBoundedAndTheUnitIsStillPolled) {
  TempDir dir;
  dir.write("s.json", scenario(230, 240));
  const auto config = site_of(R"({"name": "room", "lines": [{"units": [
      {"name": "a", "slave": 1, "scenario": "s.json", "interval_s": 0.02}]}]})",
                              dir.path);
  site::SiteRunner runner(config, site::RunOptions{}, VELMORA_PLUGIN_PATH);
  auto events = std::make_shared<EventRecorder>();
  runner.add_output(events, 100000);
  std::string error;
  ASSERT_TRUE(runner.start(error)) << error;
  ASSERT_TRUE(events->wait_for("a", Kind::cycle_completed, 5));

  // Each command takes the unit's own cycle from it; a sender that never stops keeps the line's
  // queue full for two seconds.
  std::atomic<int> answered{0};
  int accepted = 0;
  int refused = 0;
  std::string refusal;
  const size_t cycles_before = events->of("a", Kind::cycle_completed).size();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    site::ControlCommand command{"a", "write 3501 250", 206, words({3501, 250})};
    command.done = [&](const site::ControlOutcome&) { ++answered; };
    if (runner.gate().submit(command, error)) {
      ++accepted;
    } else {
      ++refused;
      refusal = error;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const size_t cycles_during = events->of("a", Kind::cycle_completed).size() - cycles_before;
  runner.stop();
  runner.wait();
  EXPECT_GT(refused, 0);
  EXPECT_NE(refusal.find("already holds 16 commands"), std::string::npos) << refusal;
  // Between every few commands the unit completes a cycle.
  EXPECT_GE(cycles_during * 4 + 4, static_cast<size_t>(accepted - 16)) << accepted << " carried";
  EXPECT_GT(cycles_during, 0u);
  EXPECT_EQ(answered.load(), accepted);  // each accepted command answered once, carried or not
}
