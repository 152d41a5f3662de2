// Units added and removed round after round, with the alarm log (on disk), the page's view and
// the metrics subscribed: what a removed unit held is let go, so descriptors and the heap
// stay where they were. Once with a running site reloaded, once with the events alone for many
// more rounds than a site could reload in the time.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/faces/faces_rig.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tools/alarm_log/alarm_log.h"
#include "tools/metrics/metrics_output.h"
#include "tools/site/site_runner.h"
#include "tools/web/web_output.h"

namespace {

using faces_test::event;
using test_support::TempDir;
using test_support::wait_until;

long open_descriptors() {
  long n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the one opendir holds
}

// Bytes the allocator has handed out and not had back, in every arena and in mapped blocks:
// what the program holds, whatever the allocator keeps of its own.
long heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<long>(m.uordblks + m.hblkhd);
}

long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::string unit(const std::string& name, int slave) {
  return "{\"name\": \"" + name + "\", \"slave\": " + std::to_string(slave) +
         ", \"scenario\": \"alarms.json\", \"interval_s\": 0.02}";
}

site::SiteConfig site_with(const std::string& dir, const std::string& extra, int slave) {
  site::SiteConfig config;
  std::string error;
  const std::string text = "{\"name\": \"room\", \"lines\": [{\"units\": [" + unit("keep", 1) +
                           ", " + unit(extra, slave) + "]}]}";
  EXPECT_TRUE(site::parse_site(text, dir, config, error)) << error;
  return config;
}

bool renders(const metrics::MetricsOutput& m, const std::string& unit) {
  return m.render().find("unit=\"" + unit + "\"") != std::string::npos;
}

}  // namespace

TEST(FacesReload, AHundredReloadsLeaveTheDescriptorsAndTheHeapWhereTheyStarted) {
  TempDir dir;
  // Smoke and water set: each unit's alarm log has lines to write.
  std::ofstream(dir.path + "/alarms.json") << R"({"bits": {"7022": 1, "7023": 1}})";
  site::SiteRunner runner(site_with(dir.path, "extra-0", 2), site::RunOptions{},
                          VELMORA_PLUGIN_PATH);
  auto log = std::make_shared<alarm_log::AlarmLog>(std::vector<std::string>{"keep", "extra-0"},
                                                   dir.path + "/history");
  ASSERT_EQ(::mkdir((dir.path + "/history").c_str(), 0755), 0);
  std::vector<std::string> warnings;
  log->open(warnings);
  ASSERT_TRUE(warnings.empty()) << warnings.front();
  auto page = std::make_shared<web::WebOutput>(runner.info());
  auto metrics = std::make_shared<metrics::MetricsOutput>(runner.info());
  runner.add_output(log, 1024);
  runner.add_output(page, 1024);
  runner.add_output(metrics, 1024);
  std::string error;
  ASSERT_TRUE(runner.start(error)) << error;

  // Each round: the last round's unit goes, a new one comes on the other slave, and every face
  // has taken both before the next. The first rounds are a warm-up: the allocator's arenas and
  // the threads' stacks take their size, and the page's ring of recent messages fills (it is
  // bounded, and holds what it has sent for a page that comes back). The next 100 rounds are
  // measured from there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers have allocators of their own, which the heap's count does not see: the ring
  // need not be full.
  constexpr bool kHeapBound = false;
#else
  constexpr bool kHeapBound = true;
#endif
  constexpr int kMeasured = 100;
  // The heap is taken at its lowest over a few rounds, each end: a document being read or a
  // page's render in flight is not what a reload leaves.
  constexpr int kSampled = 10;
  long fds_before = 0, kb_before = 0, kb_after = 0;
  long heap_before = LONG_MAX, heap_after = LONG_MAX;
  std::string previous = "extra-0";
  int round = 0;
  for (int measured = -1; measured < kMeasured;) {
    ++round;
    const std::string next = "extra-" + std::to_string(round);
    site::SiteDiff diff;
    ASSERT_TRUE(runner.reload(site_with(dir.path, next, 2 + round % 2), diff, error)) << error;
    ASSERT_TRUE(wait_until([&] {
      return log->has_unit(next) && !log->has_unit(previous) && page->has_unit(next) &&
             !page->has_unit(previous) && renders(*metrics, next) && !renders(*metrics, previous);
    })) << "round " << round;
    previous = next;
    if (measured < 0 && round >= 10 &&
        (!kHeapBound || page->events().position() > page->events().capacity())) {
      measured = 0;
      fds_before = open_descriptors();
      kb_before = resident_kb();
    } else if (measured >= 0) {
      ++measured;
    }
    if (measured >= 0 && measured < kSampled) heap_before = std::min(heap_before, heap_in_use());
    if (measured > kMeasured - kSampled) heap_after = std::min(heap_after, heap_in_use());
    if (measured == kMeasured) kb_after = resident_kb();
    ASSERT_LT(round, 5000) << "the page's ring never filled";
  }
  // The last unit has written its alarms, as every one before it did.
  ASSERT_TRUE(wait_until([&] { return !log->entries(previous, 0, INT64_MAX, 10).empty(); }));
  const long fds_after = open_descriptors();
  runner.stop();
  runner.wait();

  std::cerr << "after " << round - kMeasured << " rounds of warm-up: descriptors " << fds_before
            << " -> " << fds_after << ", resident " << kb_before << " -> " << kb_after
            << " kB, heap in use " << heap_before / 1024 << " -> " << heap_after / 1024
            << " kB over " << kMeasured << " reloads\n";
  EXPECT_LE(fds_after, fds_before + 2);
  // What the program holds, not resident memory: the allocator may keep freed pages, and what
  // it keeps is not a leak. A removed unit that left even a kilobyte behind on average shows
  // here.
  if (kHeapBound) {
    EXPECT_LE(heap_after, heap_before + kMeasured * 1024L)
        << "the heap grew " << (heap_after - heap_before) / kMeasured << " bytes a reload";
  }
  // The removed units' logs stay on disk for a later start.
  std::ifstream kept(dir.path + "/history/extra-1/alarms.log");
  EXPECT_TRUE(kept.good());
}

// The faces alone, fed what a reload tells them: a thousand units come, cycle with alarms
// raised and cleared, fail and resume their history, and go. Descriptors stay where they were
// and resident memory within a little of it.
TEST(FacesReload, EveryFaceLetsGoOfARemovedUnit) {
  TempDir dir;
  site::SiteInfo info;
  info.name = "room";
  info.units = {{"keep", "simulated line 1", 1, 1, ""}};
  alarm_log::AlarmLog log({"keep"}, dir.path);
  std::vector<std::string> warnings;
  log.open(warnings);
  web::WebOutput page(info);
  metrics::MetricsOutput metrics(info);
  const auto& catalog = site::signal_catalog();
  const int smoke = site::find_signal("indoor.smoke");
  ASSERT_GE(smoke, 0);
  auto values = std::make_shared<std::vector<site::SignalValue>>(catalog.size());
  (*values)[smoke].number = 1;
  const auto active = std::make_shared<const std::vector<int>>(std::vector<int>{smoke});
  const auto none = std::make_shared<const std::vector<int>>();

  long fds_before = 0, kb_before = 0;
  for (int round = 1; round <= 1000; ++round) {
    const std::string name = "unit-" + std::to_string(round);
    auto site = std::make_shared<site::SiteInfo>(info);
    site->units.push_back({name, "simulated line 1", 2, 1, dir.path + "/" + name});
    std::vector<site::UnitEvent> told;
    site::UnitEvent added = event(site::UnitEvent::Kind::unit_added, name);
    added.site = site;
    told.push_back(added);
    for (long cycle = 1; cycle <= 3; ++cycle) {
      site::UnitEvent c = event(site::UnitEvent::Kind::cycle_completed, name);
      c.cycle = cycle;
      c.values = values;
      c.active_alarms = cycle == 2 ? active : none;
      told.push_back(c);
      if (cycle >= 2) {
        site::UnitEvent a = event(site::UnitEvent::Kind::alarm, name);
        a.raised = cycle == 2;
        a.alarm_name = catalog[smoke].name;
        a.alarm_id = catalog[smoke].id;
        a.alarm_label = catalog[smoke].label;
        a.alarm_index = smoke;
        a.seq = static_cast<unsigned>(cycle - 1);
        told.push_back(a);
      }
    }
    site::UnitEvent failed = event(site::UnitEvent::Kind::history_failed, name);
    failed.reason = "No space left on device";
    told.push_back(failed);
    told.push_back(event(site::UnitEvent::Kind::history_resumed, name));
    site::UnitEvent removed = event(site::UnitEvent::Kind::unit_removed, name);
    removed.reason = "removed";
    removed.site = std::make_shared<site::SiteInfo>(info);
    told.push_back(removed);
    for (const site::UnitEvent& e : told) {
      if (round == 1 && e.kind == site::UnitEvent::Kind::unit_removed) {
        // The unit was there in every face, its alarm written to its log.
        EXPECT_EQ(log.entries(name, 0, INT64_MAX, 10).size(), 1u);
        EXPECT_TRUE(page.has_unit(name));
        EXPECT_TRUE(renders(metrics, name));
        std::ifstream written(dir.path + "/" + name + "/alarms.log");
        EXPECT_TRUE(written.good());
      }
      log.handle(e);
      page.handle(e);
      metrics.handle(e);
    }
    EXPECT_FALSE(log.has_unit(name));
    EXPECT_FALSE(page.has_unit(name));
    EXPECT_FALSE(renders(metrics, name));
    if (round == 100) {
      fds_before = open_descriptors();
      kb_before = resident_kb();
    }
  }
  const long fds_after = open_descriptors();
  const long kb_after = resident_kb();
  std::cerr << "descriptors " << fds_before << " -> " << fds_after << ", resident " << kb_before
            << " -> " << kb_after << " kB over 900 units come and gone\n";
  EXPECT_EQ(fds_after, fds_before);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory in quarantine or shadow, so resident memory only says something
  // about a leak in a plain build.
  EXPECT_LE(kb_after, kb_before + 1024);
#endif
  EXPECT_TRUE(log.has_unit("keep"));
  EXPECT_TRUE(page.has_unit("keep"));
}
