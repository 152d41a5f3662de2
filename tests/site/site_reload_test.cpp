// A running site given its site file again: units added start, units removed stop, units changed
// restart, and the others go on cycling as if nothing happened.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "tests/support/event_recorder.h"
#include "tests/support/temp_dir.h"
#include "tools/site/site_runner.h"

namespace {

using test_support::TempDir;
using test_support::EventRecorder;

using site::UnitEvent;
using Kind = UnitEvent::Kind;

// A scenario that gives the unit's return-air set-point (3501), in tenths of a degree.
std::string scenario(int set_point) {
  return "{\"registers\": {\"3501\": " + std::to_string(set_point) + "}}";
}
double tenths(int value) { return static_cast<double>(static_cast<float>(value) / 10.0f); }

double set_point_of(const UnitEvent& e) {
  Json::Value d;
  std::istringstream in(*e.document);
  in >> d;
  return d["机组回风温度"].asDouble();
}

site::SiteConfig site_of(const std::string& text, const std::string& dir) {
  site::SiteConfig config;
  std::string error;
  EXPECT_TRUE(site::parse_site(text, dir, config, error)) << error;
  return config;
}

std::string unit(const std::string& name, int slave, const std::string& scenario_file) {
  return "{\"name\": \"" + name + "\", \"slave\": " + std::to_string(slave) +
         ", \"scenario\": \"" + scenario_file + "\", \"interval_s\": 0.05}";
}

std::vector<std::string> names(const site::SiteInfo& info) {
  std::vector<std::string> out;
  for (const auto& u : info.units) out.push_back(u.name);
  return out;
}

// The cycle numbers of a unit's cycle events, in order.
std::vector<long> cycles(const std::vector<UnitEvent>& events) {
  std::vector<long> out;
  for (const UnitEvent& e : events)
    if (e.kind == Kind::cycle_completed || e.kind == Kind::cycle_broken) out.push_back(e.cycle);
  return out;
}

bool counts_up_from_one(const std::vector<long>& numbers) {
  for (size_t i = 0; i < numbers.size(); ++i)
    if (numbers[i] != static_cast<long>(i + 1)) return false;
  return !numbers.empty();
}

}  // namespace

TEST(SiteReload, UnitsAddedRemovedAndChangedWhileTheUnchangedOneCyclesOn) {
  TempDir dir;
  dir.write("keep.json", scenario(201));
  dir.write("gone.json", scenario(211));
  dir.write("changed-before.json", scenario(221));
  dir.write("changed-after.json", scenario(222));
  dir.write("fresh.json", scenario(233));
  const auto before = site_of(
      "{\"name\": \"room\", \"lines\": [{\"units\": [" + unit("keep", 1, "keep.json") + ", " +
          unit("gone", 2, "gone.json") + ", " + unit("changed", 3, "changed-before.json") + "]}]}",
      dir.path);
  const auto after = site_of(
      "{\"name\": \"room\", \"lines\": [{\"units\": [" + unit("keep", 1, "keep.json") + ", " +
          unit("changed", 3, "changed-after.json") + ", " + unit("fresh", 7, "fresh.json") +
          "]}]}",
      dir.path);

  site::SiteRunner runner(before, site::RunOptions{}, VELMORA_PLUGIN_PATH);
  auto events = std::make_shared<EventRecorder>();
  runner.add_output(events, 100000);
  std::string error;
  ASSERT_TRUE(runner.start(error)) << error;
  ASSERT_TRUE(events->wait_cycles("keep", 4));
  ASSERT_TRUE(events->wait_cycles("changed", 2));
  const std::shared_ptr<SPModbus> keep_device = runner.device("keep");
  ASSERT_NE(keep_device, nullptr);

  site::SiteDiff diff;
  ASSERT_TRUE(runner.reload(after, diff, error)) << error;
  EXPECT_EQ(diff.added, std::vector<std::string>{"fresh"});
  EXPECT_EQ(diff.removed, std::vector<std::string>{"gone"});
  EXPECT_EQ(diff.changed, std::vector<std::string>{"changed"});
  EXPECT_EQ(diff.unchanged, 1u);
  EXPECT_FALSE(diff.site_settings_changed);
  EXPECT_EQ(names(runner.info()), (std::vector<std::string>{"keep", "changed", "fresh"}));
  const long keep_before = static_cast<long>(cycles(events->of("keep")).size());

  ASSERT_TRUE(events->wait_cycles("fresh", 3));
  ASSERT_TRUE(events->wait_cycles("changed", 3, Kind::unit_added));
  runner.stop();
  runner.wait();

  // The unchanged unit: the same device, one run of cycle numbers with no gap, nothing said of a
  // reload, and cycles on both sides of it.
  EXPECT_EQ(runner.device("keep"), keep_device);
  const auto keep = events->of("keep");
  const auto keep_cycles = cycles(keep);
  EXPECT_TRUE(counts_up_from_one(keep_cycles));
  EXPECT_GT(static_cast<long>(keep_cycles.size()), keep_before);
  int online = 0;
  for (const UnitEvent& e : keep) {
    EXPECT_NE(e.kind, Kind::unit_added);
    EXPECT_NE(e.kind, Kind::unit_removed);
    online += e.kind == Kind::online ? 1 : 0;
  }
  EXPECT_EQ(online, 1);

  // The removed unit: told last, and heard no more.
  const auto gone = events->of("gone");
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(gone.back().kind, Kind::unit_removed);
  EXPECT_EQ(gone.back().reason, "removed");
  ASSERT_TRUE(gone.back().site);
  EXPECT_EQ(names(*gone.back().site), (std::vector<std::string>{"keep", "changed", "fresh"}));

  // The changed unit: removed as changed, added again, its cycles counted afresh with its new
  // scenario.
  const auto changed = events->of("changed");
  size_t removed_at = changed.size(), added_at = changed.size();
  for (size_t i = 0; i < changed.size(); ++i) {
    if (changed[i].kind == Kind::unit_removed) removed_at = i;
    if (changed[i].kind == Kind::unit_added) added_at = i;
  }
  ASSERT_LT(removed_at, added_at);
  ASSERT_LT(added_at, changed.size());
  EXPECT_EQ(changed[removed_at].reason, "changed");
  const std::vector<UnitEvent> old_run(changed.begin(), changed.begin() + static_cast<long>(removed_at));
  const std::vector<UnitEvent> new_run(changed.begin() + static_cast<long>(added_at) + 1, changed.end());
  EXPECT_TRUE(counts_up_from_one(cycles(old_run)));
  EXPECT_TRUE(counts_up_from_one(cycles(new_run)));
  for (const UnitEvent& e : old_run)
    if (e.kind == Kind::cycle_completed) {
      EXPECT_EQ(set_point_of(e), tenths(221));
    }
  for (const UnitEvent& e : new_run)
    if (e.kind == Kind::cycle_completed) {
      EXPECT_EQ(set_point_of(e), tenths(222));
    }

  // The added unit: told before its first cycle, answered by the simulated line's new slave.
  const auto fresh = events->of("fresh");
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(fresh.front().kind, Kind::unit_added);
  ASSERT_TRUE(fresh.front().site);
  EXPECT_EQ(names(*fresh.front().site), (std::vector<std::string>{"keep", "changed", "fresh"}));
  const std::vector<UnitEvent> fresh_run(fresh.begin() + 1, fresh.end());
  EXPECT_TRUE(counts_up_from_one(cycles(fresh_run)));
  for (const UnitEvent& e : fresh_run)
    if (e.kind == Kind::cycle_completed) {
      EXPECT_EQ(set_point_of(e), tenths(233));
    }
  EXPECT_GT(runner.simulated_line(0)->requests_served(7), 0);
}

// A line whose own settings changed restarts with its units, a new line starts, a line gone
// stops, and a line left as it was is not touched, reload after reload. The site's name is not
// reloaded.
TEST(SiteReload, LinesRestartStartAndStopByTheirOwnSettings) {
  TempDir dir;
  dir.write("s.json", scenario(201));
  auto site = [&](const std::string& name, const std::vector<std::string>& lines) {
    std::string text = "{\"name\": \"" + name + "\", \"lines\": [";
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? ", " : "") + lines[i];
    return site_of(text + "]}", dir.path);
  };
  const std::string a = "{\"units\": [" + unit("a", 1, "s.json") + "]}";
  const std::string b = "{\"units\": [" + unit("b", 1, "s.json") + "]}";
  const std::string b_faster = "{\"baud\": 19200, \"units\": [" + unit("b", 1, "s.json") + "]}";
  const std::string c = "{\"units\": [" + unit("c", 1, "s.json") + "]}";
  const std::string d = "{\"units\": [" + unit("d", 2, "s.json") + "]}";

  site::SiteRunner runner(site("room", {a, b, c}), site::RunOptions{}, VELMORA_PLUGIN_PATH);
  auto events = std::make_shared<EventRecorder>();
  runner.add_output(events, 100000);
  std::string error;
  ASSERT_TRUE(runner.start(error)) << error;
  ASSERT_TRUE(events->wait_cycles("b", 2));
  ASSERT_TRUE(events->wait_cycles("c", 2));
  const std::string old_b_port = runner.simulated_line(1)->path();

  site::SiteDiff diff;
  ASSERT_TRUE(runner.reload(site("hall", {a, b_faster, c, d}), diff, error)) << error;
  EXPECT_EQ(diff.changed, std::vector<std::string>{"b"});
  EXPECT_EQ(diff.added, std::vector<std::string>{"d"});
  EXPECT_TRUE(diff.removed.empty());
  EXPECT_EQ(diff.unchanged, 2u);
  EXPECT_TRUE(diff.site_settings_changed);
  EXPECT_EQ(runner.info().name, "room");
  ASSERT_TRUE(events->wait_cycles("b", 2, Kind::unit_added));
  ASSERT_TRUE(events->wait_cycles("d", 2, Kind::unit_added));
  EXPECT_NE(runner.simulated_line(1)->path(), old_b_port);

  ASSERT_TRUE(runner.reload(site("room", {a, b_faster}), diff, error)) << error;
  EXPECT_EQ(diff.removed, (std::vector<std::string>{"c", "d"}));
  EXPECT_TRUE(diff.changed.empty() && diff.added.empty());
  EXPECT_EQ(diff.unchanged, 2u);
  EXPECT_EQ(runner.simulated_line(2), nullptr);
  ASSERT_TRUE(events->wait_cycles("b", 4, Kind::unit_added));
  runner.stop();
  runner.wait();

  EXPECT_TRUE(counts_up_from_one(cycles(events->of("a"))));
  EXPECT_TRUE(counts_up_from_one(cycles(events->of("c"))));
  for (const char* gone : {"c", "d"}) EXPECT_EQ(events->of(gone).back().kind, Kind::unit_removed);
  long removed = 0, added = 0;
  for (const UnitEvent& e : events->of("b")) {
    removed += e.kind == Kind::unit_removed ? 1 : 0;
    added += e.kind == Kind::unit_added ? 1 : 0;
  }
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(added, 1);
}

namespace {

// Descriptors of this process open on `path`.
int opened(const std::string& path) {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char target[256];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == path) ++n;
  }
  return n;
}

}  // namespace

// A line on a port whose serial settings changed: the port is closed and opened again with them,
// its unit restarted.
TEST(SiteReload, ALineOnAPortRestartsOnTheSamePort) {
  TempDir dir;
  dir.write("s.json", scenario(201));
  auto config = site_of("{\"name\": \"room\", \"lines\": [{\"units\": [" +
                            unit("a", 1, "s.json") + "]}]}",
                        dir.path);
  const std::unique_ptr<site::SimulatedLine> line = site::make_simulated_line();
  std::string error;
  int exit_code = 0;
  ASSERT_TRUE(line->start(config.lines[0], error, exit_code)) << error;
  config.lines[0].serial.device = line->path();
  config.lines[0].label = line->path();
  const int held_by_simulator = opened(line->path());

  site::SiteRunner runner(config, site::RunOptions{}, VELMORA_PLUGIN_PATH);
  auto events = std::make_shared<EventRecorder>();
  runner.add_output(events, 100000);
  ASSERT_TRUE(runner.start(error)) << error;
  ASSERT_TRUE(events->wait_cycles("a", 2));
  EXPECT_EQ(opened(line->path()), held_by_simulator + 1);

  auto faster = config;
  faster.lines[0].serial.timeout_ms = 800;
  site::SiteDiff diff;
  ASSERT_TRUE(runner.reload(faster, diff, error)) << error;
  EXPECT_EQ(diff.changed, std::vector<std::string>{"a"});
  ASSERT_TRUE(events->wait_cycles("a", 2, Kind::unit_added));
  EXPECT_EQ(opened(line->path()), held_by_simulator + 1);
  runner.stop();
  runner.wait();
  line->stop();
}

namespace {

// Reads the site's watchdog answer again and again, as a service's watchdog thread does, until
// it goes; counts the answers that said a line was stuck.
class WatchdogReader {
 public:
  explicit WatchdogReader(site::SiteRunner& runner)
      : thread_([this, &runner] {
          while (!done_) {
            if (!runner.lines_progressing(std::chrono::seconds(30))) ++stuck_;
            ++reads_;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~WatchdogReader() {
    done_ = true;
    thread_.join();
  }
  long reads() const { return reads_; }
  long stuck() const { return stuck_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> reads_{0}, stuck_{0};
  std::thread thread_;
};

long count(const std::vector<UnitEvent>& events, Kind kind) {
  long n = 0;
  for (const UnitEvent& e : events) n += e.kind == kind ? 1 : 0;
  return n;
}

}  // namespace

// A reload bringing a line whose port opens but is no serial line (in the field: a wrong or busy
// adapter) is refused whole: nothing added, removed or changed, the units cycle on, and the
// watchdog reads the site throughout. The same file without that line is applied afterwards.
TEST(SiteReload, ANewLineThatCannotBeOpenedRefusesTheWholeReload) {
  TempDir dir;
  dir.write("s.json", scenario(201));
  const std::string line_a = "{\"units\": [" + unit("a", 1, "s.json") + ", " +
                             unit("x", 2, "s.json") + "]}";
  const std::string line_a_changed = "{\"units\": [" + unit("a", 1, "s.json") + ", " +
                                     unit("y", 3, "s.json") + "]}";
  const std::string line_b = "{\"units\": [" + unit("b", 1, "s.json") + "]}";
  auto site = [&](const std::vector<std::string>& lines) {
    std::string text = "{\"name\": \"room\", \"lines\": [";
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? ", " : "") + lines[i];
    return site_of(text + "]}", dir.path);
  };
  const std::string bad_line = "{\"port\": \"/dev/zero\", \"units\": [{\"name\": \"z\"}]}";

  site::SiteRunner runner(site({line_a, line_b}), site::RunOptions{}, VELMORA_PLUGIN_PATH);
  auto events = std::make_shared<EventRecorder>();
  runner.add_output(events, 100000);
  std::string error;
  ASSERT_TRUE(runner.start(error)) << error;
  WatchdogReader watchdog(runner);
  ASSERT_TRUE(events->wait_cycles("x", 2));
  ASSERT_TRUE(events->wait_cycles("b", 2));

  // Whatever else the file changes (a unit removed and one added on a kept line, a line gone),
  // the line that cannot be opened refuses it all.
  for (const auto& next : {site({line_a_changed, line_b, bad_line}), site({line_a, bad_line})}) {
    site::SiteDiff diff;
    error.clear();
    EXPECT_FALSE(runner.reload(next, diff, error));
    EXPECT_TRUE(diff.refused);
    EXPECT_NE(error.find("/dev/zero"), std::string::npos) << error;
    EXPECT_EQ(error.find(';'), std::string::npos) << "one reason: " << error;
    EXPECT_EQ(names(runner.info()), (std::vector<std::string>{"a", "x", "b"}));
  }
  const long x_before = static_cast<long>(cycles(events->of("x")).size());
  ASSERT_TRUE(events->wait_cycles("x", static_cast<long>(x_before) + 3));
  ASSERT_TRUE(events->wait_cycles("b", static_cast<long>(cycles(events->of("b")).size()) + 2));
  EXPECT_TRUE(events->of("z").empty());
  EXPECT_TRUE(events->of("y").empty());
  for (const char* name : {"a", "x", "b"}) {
    SCOPED_TRACE(name);
    const auto run = events->of(name);
    EXPECT_EQ(count(run, Kind::unit_removed), 0);
    EXPECT_EQ(count(run, Kind::unit_added), 0);
    EXPECT_TRUE(counts_up_from_one(cycles(run)));
  }

  site::SiteDiff diff;
  ASSERT_TRUE(runner.reload(site({line_a_changed, line_b}), diff, error)) << error;
  EXPECT_FALSE(diff.refused);
  ASSERT_TRUE(events->wait_cycles("y", 2, Kind::unit_added));
  runner.stop();
  runner.wait();
  EXPECT_EQ(events->of("x").back().kind, Kind::unit_removed);
  EXPECT_GT(watchdog.reads(), 0);
  EXPECT_EQ(watchdog.stuck(), 0);
}

// Commands keep coming while reloads restart a line, add and remove units: each one submitted is
// answered once (carried, or refused with a reason), none after the site stops, and the unit
// that stays carries them again after the reloads.
TEST(SiteReload, CommandsSentDuringReloadsAreEachAnsweredOnce) {
  TempDir dir;
  dir.write("s.json", scenario(201));
  auto site = [&](const std::string& baud, const std::vector<std::string>& units) {
    std::string text = "{\"name\": \"room\", \"lines\": [{\"baud\": " + baud + ", \"units\": [";
    for (size_t i = 0; i < units.size(); ++i) text += (i ? ", " : "") + units[i];
    return site_of(text + "]}, {\"units\": [" + unit("k", 1, "s.json") + "]}]}", dir.path);
  };
  const auto first = site("9600", {unit("a", 1, "s.json"), unit("b", 2, "s.json")});
  const auto second = site("19200", {unit("a", 1, "s.json"), unit("c", 3, "s.json")});

  site::SiteRunner runner(first, site::RunOptions{}, VELMORA_PLUGIN_PATH);
  auto events = std::make_shared<EventRecorder>();
  runner.add_output(events, 100000);
  std::string error;
  ASSERT_TRUE(runner.start(error)) << error;
  ASSERT_TRUE(events->wait_cycles("a", 1));

  std::atomic<bool> reloading{true};
  std::atomic<long> submitted{0}, answered{0}, carried{0}, unknown{0};
  std::mutex reasons_mutex;
  std::vector<std::string> reasons;
  std::thread sender([&] {
    const char* targets[] = {"a", "b", "c", "k"};
    for (long i = 0; reloading; ++i) {
      site::ControlCommand on{targets[i % 4], "on", 100, {}};
      on.done = [&](const site::ControlOutcome& o) {
        ++answered;
        if (o.confirmed) ++carried;
        std::lock_guard<std::mutex> lock(reasons_mutex);
        if (!o.confirmed) reasons.push_back(o.reason);
      };
      std::string e;
      if (runner.gate().submit(on, e))
        ++submitted;
      else
        ++unknown;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  for (int round = 0; round < 6; ++round) {
    site::SiteDiff diff;
    EXPECT_TRUE(runner.reload(round % 2 ? first : second, diff, error)) << error;
    EXPECT_EQ(diff.changed, std::vector<std::string>{"a"});  // its line restarts each time
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  reloading = false;
  sender.join();

  // The line that was never touched carries a command as before.
  site::ControlCommand on{"k", "on", 100, {}};
  std::promise<site::ControlOutcome> after;
  on.done = [&](const site::ControlOutcome& o) { after.set_value(o); };
  ASSERT_TRUE(runner.gate().submit(on, error)) << error;
  EXPECT_TRUE(after.get_future().get().confirmed);
  runner.stop();
  runner.wait();
  EXPECT_EQ(answered.load(), submitted.load());
  EXPECT_GT(carried.load(), 0);
  for (const std::string& reason : reasons) EXPECT_FALSE(reason.empty());
}
