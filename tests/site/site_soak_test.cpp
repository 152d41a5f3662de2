// A site soak: 16 units on 4 simulated lines, seeded random faults of every kind, 2 000 unit
// cycles in all. Every unit's history holds exactly one whole record per cycle it completed, and
// the heap in use after the last cycles is no larger than after the first few hundred.
//
// The heap is read with the whole site at rest: a harmless command (code 0, the status word) is
// queued to every line, and its completion callback, which runs on the line's own thread, holds
// that thread until the heap has been read. No request is outstanding on any line then and the
// outputs' queues have drained, so what is left is what the site keeps from cycle to cycle. The
// heap is every byte malloc has handed out to any thread (bench/heap_counter.cpp interposes the
// allocation functions; under a sanitizer, its own count).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tools/history/history_file.h"
#include "tools/site/site_runner.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_SANITIZED 1
#endif
#endif

#ifdef VELMORA_SANITIZED
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include "bench/heap_counter.h"
#endif

namespace {

using test_support::TempDir;

using site::UnitEvent;
using Kind = UnitEvent::Kind;

constexpr int kLines = 4;
constexpr int kUnitsPerLine = 4;
constexpr long kCycles = 2000;  // unit cycles in all, completed or broken
constexpr long kEarly = 300;
// Room for growth that is no leak (a container reaching its final capacity late, a first use of
// a rare fault's path). A leak of 8 bytes a unit cycle over the 1 700 cycles exceeds it.
constexpr long long kHeapMarginBytes = 8192;

long long heap_in_use() {
#ifdef VELMORA_SANITIZED
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  return heap::bytes();
#endif
}

// Counts each unit's events; sized up front so that counting allocates nothing.
class Tally : public site::Output {
 public:
  explicit Tally(const std::vector<std::string>& units) {
    for (const std::string& u : units) completed_[u] = broken_[u] = 0;
  }
  void handle(const UnitEvent& e) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++events_;
    if (e.kind == Kind::cycle_completed) {
      ++completed_[e.unit];
      if (e.record == nullptr || e.record->size() != 839 || e.document == nullptr) ++defects_;
    } else if (e.kind == Kind::cycle_broken) {
      ++broken_[e.unit];
      ++reasons_[e.reason];
    }
  }
  void dropped(long count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped_ += count;
  }
  long cycles() {
    std::lock_guard<std::mutex> lock(mutex_);
    long n = 0;
    for (const auto& c : completed_) n += c.second;
    for (const auto& b : broken_) n += b.second;
    return n;
  }
  long events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::map<std::string, long> completed_, broken_, reasons_;
  long events_ = 0, defects_ = 0, dropped_ = 0;
  std::mutex mutex_;
};

// Holds every line's thread in a command's completion callback while the heap is read.
class Rest {
 public:
  explicit Rest(site::Site& site) : site_(site) {}
  // -1 when some line did not come to rest in time.
  long long heap_at_rest(const std::vector<std::string>& one_unit_per_line, Tally& tally) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = 0;
      release_ = false;
    }
    for (const std::string& unit : one_unit_per_line) {
      std::string error;
      site::ControlCommand status{unit, "status", 0, {}};
      status.done = [this](const site::ControlOutcome&) { hold(); };
      if (!site_.gate().submit(status, error)) return -1;
    }
    long long bytes = -1;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const bool all = changed_.wait_for(lock, std::chrono::seconds(30), [&] {
        return held_ == static_cast<int>(one_unit_per_line.size());
      });
      lock.unlock();
      if (all) {
        // The outputs' queues drain: no event for a while.
        for (long seen = -1; seen != tally.events();) {
          seen = tally.events();
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        bytes = heap_in_use();
      }
      lock.lock();
      release_ = true;
    }
    changed_.notify_all();
    return bytes;
  }

 private:
  void hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return release_; });
  }
  site::Site& site_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool release_ = false;
};

}  // namespace

TEST(SiteSoak, SixteenUnitsOnFourLinesWithRandomFaultsKeepHistoriesWholeAndHeapFlat) {
  TempDir dir;
  // Faults of every kind on half a percent of the requests; a slow reply comes 50 ms after the
  // timeout, inside the link's wait for a silent line. A unit that fails three cycles in a row
  // is probed again a fifth of a second later.
  std::ostringstream text;
  text << R"({"name": "soak", "probe_s": 0.2, "lines": [)";
  std::vector<std::string> units, first_of_line;
  for (int l = 0; l < kLines; ++l) {
    text << (l ? ", " : "") << R"({"timeout_ms": 150, "fault": "any", "fault_rate": 0.005, )"
         << R"("slow_ms": 200, "seed": )" << 20240611 + 100 * l << R"(, "units": [)";
    for (int u = 0; u < kUnitsPerLine; ++u) {
      const std::string name = "u" + std::to_string(l) + "-" + std::to_string(u);
      units.push_back(name);
      if (u == 0) first_of_line.push_back(name);
      text << (u ? ", " : "") << R"({"name": ")" << name << R"(", "slave": )" << 3 * u + 1
           << R"(, "interval_s": 0, "history": ")" << name << R"(.hist"})";
    }
    text << "]}";
  }
  text << "]}";
  site::SiteConfig config;
  std::string error;
  ASSERT_TRUE(site::parse_site(text.str(), dir.path, config, error)) << error;

  std::ostringstream notices;
  site::RunOptions options;
  options.notices = &notices;
  site::SiteRunner runner(config, options, VELMORA_PLUGIN_PATH);
  auto tally = std::make_shared<Tally>(units);
  runner.add_output(tally, 100000);  // never full: every event counted
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(runner.start(error)) << error;
  Rest rest(runner);

  const auto wait_cycles = [&](long n) {
    return test_support::wait_until([&] { return tally->cycles() >= n; }, 120);
  };
  ASSERT_TRUE(wait_cycles(kEarly));
  const long long heap_early = rest.heap_at_rest(first_of_line, *tally);
  const long cycles_early = tally->cycles();
  ASSERT_TRUE(wait_cycles(kCycles));
  const long long heap_late = rest.heap_at_rest(first_of_line, *tally);
  const long cycles_late = tally->cycles();
  runner.stop();
  runner.wait();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Every completed cycle of every unit is one whole record in its own history, no more.
  long completed = 0, broken = 0, records = 0;
  for (const auto& t : runner.tallies()) {
    SCOPED_TRACE(t.unit);
    history::Contents history;
    ASSERT_TRUE(history::read_file(dir.path + "/" + t.unit + ".hist", history, error)) << error;
    EXPECT_EQ(history.torn_bytes, 0);
    EXPECT_EQ(static_cast<long>(history.records.size()), tally->completed_[t.unit]);
    EXPECT_EQ(t.completed, tally->completed_[t.unit]);
    EXPECT_EQ(t.attempted, tally->completed_[t.unit] + tally->broken_[t.unit]);
    EXPECT_GT(t.completed, 0);
    completed += t.completed;
    broken += tally->broken_[t.unit];
    records += static_cast<long>(history.records.size());
  }
  EXPECT_EQ(tally->defects_, 0);
  EXPECT_EQ(tally->dropped_, 0);
  EXPECT_GE(completed + broken, kCycles);
  // The faults did happen, of the kinds a read tells apart, and most cycles completed.
  EXPECT_GE(broken, kCycles / 100);
  EXPECT_GE(completed, kCycles * 8 / 10);
  for (const char* reason : {"timeout", "crc error", "exception response"})
    EXPECT_GT(tally->reasons_[reason], 0) << reason;

  ASSERT_GT(heap_early, 0) << "the lines did not come to rest";
  ASSERT_GT(heap_late, 0) << "the lines did not come to rest";
  EXPECT_LE(heap_late - heap_early, kHeapMarginBytes)
      << "heap in use at rest after " << cycles_early << " unit cycles: " << heap_early
      << " bytes, after " << cycles_late << ": " << heap_late;

  std::ostringstream figures;
  figures << "site soak: " << completed + broken << " unit cycles of " << units.size()
          << " units on " << kLines << " lines in " << seconds << " s, " << completed
          << " completed, " << records << " history records; broken by";
  for (const auto& r : tally->reasons_) figures << " " << r.first << " " << r.second << ";";
  figures << " heap in use at rest after " << cycles_early << " unit cycles: " << heap_early
          << " B, after " << cycles_late << ": " << heap_late << " B";
  std::cerr << figures.str() << std::endl;
  RecordProperty("figures", figures.str());
}
