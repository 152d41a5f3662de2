// The engine on scripted lines, no pseudo-terminal: what a scheduler does when an output fails,
// a command meets a stopping site or comes in the middle of a cycle, or a line cannot be had.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/event_recorder.h"
#include "tests/support/scripted_link.h"
#include "tools/site/site_runner.h"

namespace {

using test_support::EventRecorder;

using site::UnitEvent;
using Kind = UnitEvent::Kind;

// Every slave of every line answered from its own scripted image; a request takes `delay`, as
// on a wire, so that commands can come between them.
struct ScriptedLines {
  std::mutex mutex;
  std::map<int, ScriptedLink> slaves;
  std::chrono::milliseconds delay{0};
  bool refuse_open = false;
  // Called under the mutex before each request a slave is asked: a test changes its image here.
  std::function<void(int slave, ScriptedLink& link)> before;

  site::LinkFactory factory() {
    return [this](const SerialSettings&, const site::LinkContext&) {
      return std::unique_ptr<site::LineLink>(new Line(*this));
    };
  }

  class Line : public site::LineLink {
   public:
    explicit Line(ScriptedLines& lines) : lines_(lines) {}
    bool open(std::string& error) override {
      if (!lines_.refuse_open) return true;
      error = "cannot open the scripted line";
      return false;
    }
    void set_slave(int slave) override { slave_ = slave; }
    LinkOutcome perform(const SPModbus::Request& r, uint8_t* bits, uint16_t* registers) override {
      if (lines_.delay.count() > 0) std::this_thread::sleep_for(lines_.delay);
      std::lock_guard<std::mutex> lock(lines_.mutex);
      if (lines_.before) lines_.before(slave_, lines_.slaves[slave_]);
      return lines_.slaves[slave_].perform(r, bits, registers);
    }

   private:
    ScriptedLines& lines_;
    int slave_ = 1;
  };
};

site::SiteConfig site_of(int units, double interval_s = 0.0) {
  site::SiteConfig config;
  config.name = "room";
  site::LineConfig line;
  line.serial.device = "/dev/scripted";
  line.label = "/dev/scripted";
  for (int i = 1; i <= units; ++i) {
    site::UnitConfig unit;
    unit.name = "u" + std::to_string(i);
    unit.slave = i;
    unit.interval_s = interval_s;
    line.units.push_back(unit);
  }
  config.lines.push_back(line);
  return config;
}

// An output that fails on its first document: that event is lost to it, nothing else.
class Throwing : public EventRecorder {
 public:
  void handle(const UnitEvent& e) override {
    if (e.kind == Kind::cycle_completed && !thrown_.exchange(true))
      throw std::runtime_error("disk full");
    EventRecorder::handle(e);
  }

 private:
  std::atomic<bool> thrown_{false};
};

site::RunOptions scripted(ScriptedLines& lines, long cycles) {
  site::RunOptions options;
  options.cycles = cycles;
  options.links = lines.factory();
  return options;
}

TEST(Engine, UnitsOfALineCycleOnAScriptedLinkEachAtItsOwnSlave) {
  ScriptedLines lines;
  site::SiteRunner runner(site_of(3), scripted(lines, 2), VELMORA_PLUGIN_PATH);
  auto events = std::make_shared<EventRecorder>();
  runner.add_output(events, 256);
  std::string error;
  ASSERT_TRUE(runner.start(error)) << error;
  runner.wait();
  const auto completed = events->of(Kind::cycle_completed);
  ASSERT_EQ(completed.size(), 6u);
  for (const UnitEvent& e : completed) {
    ASSERT_TRUE(e.record && e.values && e.document) << e.unit;
    EXPECT_EQ(e.values->size(), site::signal_catalog().size());
  }
  // Each slave was asked the whole cycle twice: 13 requests a cycle.
  for (int slave = 1; slave <= 3; ++slave) EXPECT_EQ(lines.slaves[slave].performed.size(), 26u);
  for (const auto& t : runner.tallies()) EXPECT_EQ(t.completed, 2) << t.unit;
}

TEST(Engine, AnOutputThatThrowsLosesThatEventAndKeepsItsThread) {
  ScriptedLines lines;
  site::SiteRunner runner(site_of(1), scripted(lines, 3), VELMORA_PLUGIN_PATH);
  auto failing = std::make_shared<Throwing>();
  auto other = std::make_shared<EventRecorder>();
  runner.add_output(failing, 256);
  runner.add_output(other, 256);
  std::string error;
  ASSERT_TRUE(runner.start(error)) << error;
  runner.wait();
  EXPECT_EQ(other->of(Kind::cycle_completed).size(), 3u);
  EXPECT_EQ(failing->of(Kind::cycle_completed).size(), 2u);
  EXPECT_EQ(failing->of(Kind::link_stats).size(), other->of(Kind::link_stats).size());
}

// A command that takes the unit in the middle of its own cycle abandons that cycle; with a unit
// set aside after a single failed cycle, the abandoned one must not make it offline.
TEST(Engine, ACycleAbandonedForACommandDoesNotCountTowardOffline) {
  ScriptedLines lines;
  lines.delay = std::chrono::milliseconds(5);
  site::SiteConfig config = site_of(1, 0.0);
  config.lines[0].offline_after = 1;
  site::SiteRunner runner(config, scripted(lines, 0), VELMORA_PLUGIN_PATH);
  auto events = std::make_shared<EventRecorder>();
  runner.add_output(events, 1024);
  std::string error;
  ASSERT_TRUE(runner.start(error)) << error;
  // Once the unit's cycle is under way (a request or two performed), the command comes.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(lines.mutex);
      if (lines.slaves[1].performed.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  site::ControlCommand on{"u1", "on", 100, {}};
  std::promise<site::ControlOutcome> carried;
  on.done = [&](const site::ControlOutcome& o) { carried.set_value(o); };
  ASSERT_TRUE(runner.gate().submit(on, error)) << error;
  const site::ControlOutcome outcome = carried.get_future().get();
  runner.stop();
  runner.wait();
  EXPECT_TRUE(outcome.confirmed) << outcome.reason;
  bool abandoned = false;
  for (const UnitEvent& e : events->of(Kind::cycle_broken))
    abandoned = abandoned || e.reason == "abandoned for a control command";
  EXPECT_TRUE(abandoned);
  EXPECT_TRUE(events->of(Kind::offline).empty());
}

// Every command gets its answer: carried, or refused because the site stopped; none is left
// waiting, and none is taken once the site is stopping.
TEST(Engine, CommandsMetByAStopAreAnsweredAndNoneIsTakenAfter) {
  ScriptedLines lines;
  lines.delay = std::chrono::milliseconds(2);
  site::SiteRunner runner(site_of(2), scripted(lines, 0), VELMORA_PLUGIN_PATH);
  std::string error;
  ASSERT_TRUE(runner.start(error)) << error;
  constexpr int kCommands = 16;  // what one line holds at once
  std::atomic<int> answered{0}, carried{0};
  for (int i = 0; i < kCommands; ++i) {
    site::ControlCommand cmd{i % 2 ? "u1" : "u2", "on", 100, {}};
    cmd.done = [&](const site::ControlOutcome& o) {
      ++answered;
      if (o.confirmed) ++carried;
      else EXPECT_EQ(o.reason, "the site stopped before the command was carried");
    };
    ASSERT_TRUE(runner.gate().submit(cmd, error));
  }
  runner.stop();
  runner.wait();
  EXPECT_EQ(answered.load(), kCommands);
  EXPECT_LT(carried.load(), kCommands);  // the stop came before the queue was through
  site::ControlCommand late{"u1", "on", 100, {}};
  late.done = [](const site::ControlOutcome&) { FAIL(); };
  EXPECT_FALSE(runner.gate().submit(late, error));
  EXPECT_EQ(error, "the site is stopping");
}

// The line carries a command as the face made it: its expiry checked when its turn comes, and
// the confirmation it names the one the unit's status must show.
TEST(Engine, TheLineCarriesACommandAsItsFaceMadeIt) {
  struct Case {
    const char* what;
    std::chrono::seconds expires_in;  // 0: no expiry
    int confirmed_status;             // -1: the vocabulary's
    bool written;
    bool confirmed;
    const char* reason;
  };
  const Case cases[] = {
      {"no expiry", std::chrono::seconds(0), -1, true, true, ""},
      {"expiring later", std::chrono::seconds(60), -1, true, true, ""},
      {"expired while queued", std::chrono::seconds(-1), -1, false, false,
       "the command expired before the unit's line could carry it"},
      {"another confirming status", std::chrono::seconds(0), 99, true, false,
       "the unit did not confirm the write: its echo differs from the value written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedLines lines;
    site::RunOptions options = scripted(lines, 0);
    options.poll = false;  // the command alone on the line
    site::SiteRunner runner(site_of(1), options, VELMORA_PLUGIN_PATH);
    auto events = std::make_shared<EventRecorder>();
    runner.add_output(events, 256);
    std::string error;
    ASSERT_TRUE(runner.start(error)) << error;
    site::ControlCommand on{"u1", "on", 100, {}};
    ASSERT_TRUE(on.writes);
    on.id = "c-1";
    if (c.expires_in.count() != 0) on.expires = site::WallClock::now() + c.expires_in;
    if (c.confirmed_status >= 0) on.confirmed_status = c.confirmed_status;
    std::promise<site::ControlOutcome> carried;
    on.done = [&](const site::ControlOutcome& o) { carried.set_value(o); };
    ASSERT_TRUE(runner.gate().submit(on, error)) << error;
    const site::ControlOutcome outcome = carried.get_future().get();
    runner.stop();
    runner.wait();
    EXPECT_EQ(outcome.carried, c.written);
    EXPECT_EQ(outcome.confirmed, c.confirmed);
    EXPECT_EQ(outcome.reason, c.reason);
    std::lock_guard<std::mutex> lock(lines.mutex);
    EXPECT_EQ(!lines.slaves[1].performed.empty(), c.written);
    EXPECT_EQ(events->of(Kind::control_result).size(), c.written ? 1u : 0u);
  }
}

TEST(Engine, ALineThatCannotBeOpenedStopsTheStartWithItsName) {
  ScriptedLines lines;
  lines.refuse_open = true;
  site::SiteRunner runner(site_of(1), scripted(lines, 1), VELMORA_PLUGIN_PATH);
  std::string error;
  EXPECT_FALSE(runner.start(error));
  EXPECT_EQ(error, "/dev/scripted: cannot open the scripted line");
  EXPECT_EQ(runner.start_exit_code(), 1);
}

}  // namespace

namespace {

struct Transition {
  long cycle;
  bool raised;
  std::string id;
  unsigned seq;
  bool operator==(const Transition& o) const {
    return cycle == o.cycle && raised == o.raised && id == o.id && seq == o.seq;
  }
};
std::ostream& operator<<(std::ostream& out, const Transition& t) {
  return out << "cycle " << t.cycle << (t.raised ? " raised " : " cleared ") << t.id << " seq "
             << t.seq;
}

}  // namespace

// The smoke alarm raised, then cleared as the water alarm rises, then that cleared, and a cycle
// broken in between: the engine's alarm events and each cycle's standing alarms are the same
// for a unit in the default mode (no rule checks in the plug-in) and one in mode 0 (the plug-in
// runs them), and the plug-in's own rule calls add none.
TEST(Engine, AlarmsComeFromEachRecordWhateverTheUnitsMode) {
  constexpr int kRequestsPerCycle = 13;
  constexpr int kSmoke = 7022, kWater = 7023;
  ScriptedLines lines;
  // The unit's image by the cycle its next request belongs to (cycles counted from 0); cycle 3
  // (the fourth) breaks at its first request, so the later cycles are one request behind.
  lines.before = [&](int, ScriptedLink& link) {
    const long asked = static_cast<long>(link.performed.size());
    if (asked == 3 * kRequestsPerCycle) link.fail_next(LinkStatus::timeout);
    const long cycle = asked <= 3 * kRequestsPerCycle
                           ? asked / kRequestsPerCycle
                           : (asked - 1 + kRequestsPerCycle) / kRequestsPerCycle;
    link.bits[kSmoke] = cycle < 2 ? 1 : 0;
    link.bits[kWater] = cycle >= 2 && cycle < 5 ? 1 : 0;
  };
  site::SiteConfig config = site_of(2);
  config.lines[0].units[1].settings["appSetting"]["b_mode"] = 0;
  site::SiteRunner runner(config, scripted(lines, 6), VELMORA_PLUGIN_PATH);
  auto events = std::make_shared<EventRecorder>();
  runner.add_output(events, 4096);
  std::string error;
  ASSERT_TRUE(runner.start(error)) << error;
  runner.wait();

  const int smoke = site::find_signal("indoor.smoke");
  const int water = site::find_signal("indoor.water_leak");
  ASSERT_GE(smoke, 0);
  ASSERT_GE(water, 0);
  const std::vector<Transition> expected = {
      {1, true, "indoor.smoke", 1},
      {3, false, "indoor.smoke", 2},
      {3, true, "indoor.water_leak", 3},
      {6, false, "indoor.water_leak", 4},
  };
  const std::map<long, std::vector<int>> standing = {
      {1, {smoke}}, {2, {smoke}}, {3, {water}}, {5, {water}}, {6, {}}};
  for (const std::string unit : {"u1", "u2"}) {
    SCOPED_TRACE(unit);
    std::vector<Transition> got;
    for (const UnitEvent& e : events->of(Kind::alarm)) {
      if (e.unit != unit) continue;
      got.push_back({e.cycle, e.raised, e.alarm_id, e.seq});
      const auto& point = site::signal_catalog()[static_cast<size_t>(e.alarm_index)];
      EXPECT_EQ(e.alarm_id, point.id);
      EXPECT_EQ(e.alarm_name, point.name);
      EXPECT_EQ(e.alarm_label, point.label);
    }
    EXPECT_EQ(got, expected);
    std::map<long, std::vector<int>> active;
    for (const UnitEvent& e : events->of(Kind::cycle_completed))
      if (e.unit == unit) {
        ASSERT_TRUE(e.active_alarms);
        active[e.cycle] = *e.active_alarms;
      }
    EXPECT_EQ(active, standing);
  }
}
