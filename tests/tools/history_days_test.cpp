// A unit's history as a file a day: day names, what the retention removes, the interval between
// kept records, and reading back across days.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "signals/record.h"
#include "tools/history/day_files.h"
#include "tools/history/history_file.h"
#include "tools/history/retention.h"
#include "tools/history/unit_history.h"
#include "tools/site/signal_catalog.h"
#include "tools/web/trend.h"

namespace {

using Bytes = std::vector<uint8_t>;

history::Day day(const std::string& name) {
  history::Day d = 0;
  EXPECT_TRUE(history::parse_day(name, d)) << name;
  return d;
}

// A record stamped at the given UTC time (the stamp is read as local time: the tests run in
// UTC), its first byte a mark to tell it by.
Bytes record_at(int64_t unix_s, uint8_t mark) {
  Bytes r(velmora::kRecordSize, 0);
  r[0] = mark;
  const std::time_t t = static_cast<std::time_t>(unix_s);
  std::tm tm{};
  gmtime_r(&t, &tm);
  velmora::RecordTime stamp{static_cast<uint16_t>(tm.tm_year + 1900),
                            static_cast<uint8_t>(tm.tm_mon + 1), static_cast<uint8_t>(tm.tm_mday),
                            static_cast<uint8_t>(tm.tm_hour), static_cast<uint8_t>(tm.tm_min),
                            static_cast<uint8_t>(tm.tm_sec)};
  std::memcpy(r.data() + velmora::kTimeStampOffset, &stamp, sizeof stamp);
  return r;
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

long long size_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

class TrendHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) setenv("TZ", old_tz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

}  // namespace

TEST(DayFiles, NamesAndTimesAreReadStrictly) {
  const history::Day d = day("2026-12-16");
  EXPECT_EQ(history::day_name(d), "2026-12-16");
  EXPECT_EQ(history::day_start(d), 1797379200);
  EXPECT_EQ(history::day_of(1797379200 + 86399), d);
  EXPECT_EQ(history::day_of(-1), -1);
  history::Day any = 0;
  EXPECT_TRUE(history::day_file_name("2024-02-29.bin", any));
  for (const char* bad : {"2026-02-29.bin", "2026-13-01.bin", "2026-1-01.bin", "2026-12-16.bin~",
                          "2026-12-16.txt", ".2026-12-16.bin", "notes"})
    EXPECT_FALSE(history::day_file_name(bad, any)) << bad;

  struct Case {
    const char* text;
    bool end;
    int64_t expect;  // -1: refused
  };
  const int64_t start = 1797379200;
  const Case cases[] = {
      {"2026-12-16", false, start},
      {"2026-12-16", true, start + 86399},
      {"2026-12-16T10:30", false, start + 37800},
      {"2026-12-16T10:30", true, start + 37859},
      {"2026-12-16 10:30:15Z", true, start + 37815},
      {"2026-12-16T23:59:59", false, start + 86399},
      {"2026-12-16T24:00", false, -1},
      {"2026-12-16T10:60", false, -1},
      {"2026-12-16T10", false, -1},
      {"2026-12-16T10:30:15+01:00", false, -1},
      {"16.12.2026", false, -1},
      {"", false, -1},
  };
  for (const Case& c : cases) {
    int64_t at = -1;
    const bool ok = history::parse_time(c.text, c.end, at);
    EXPECT_EQ(ok, c.expect != -1) << c.text;
    if (ok) {
      EXPECT_EQ(at, c.expect) << c.text;
    }
  }
}

TEST(Retention, RemovesTheOldestDaysByAgeAndBySize) {
  struct File {
    const char* unit;
    int age;  // days before today (negative: a later day)
    long long bytes;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    int days;
    long long max_bytes;
    std::set<std::string> removed;  // "UNIT/AGE"
  };
  const std::vector<Case> cases = {
      {"within both limits", {{"a", 2, 100}, {"a", 1, 100}, {"a", 0, 100}}, 31, 1000, {}},
      {"by age, today counting as one day",
       {{"a", 5, 100}, {"a", 3, 100}, {"a", 2, 100}, {"b", 3, 100}, {"a", 0, 100}},
       3, 1 << 20, {"a/5", "a/3", "b/3"}},
      {"by size, oldest first across units",
       {{"b", 2, 100}, {"a", 2, 100}, {"a", 1, 100}, {"b", 1, 100}, {"a", 0, 100}, {"b", 0, 100}},
       31, 350, {"a/2", "b/2", "a/1"}},
      {"age first, then size",
       {{"a", 40, 10}, {"a", 3, 300}, {"a", 1, 300}, {"a", 0, 100}}, 31, 450, {"a/40", "a/3"}},
      {"never today's or a later day's file, however large",
       {{"a", 1, 100}, {"a", 0, 500}, {"a", -1, 500}}, 1, 50, {"a/1"}},
  };
  const history::Day today = day("2026-12-16");
  for (const Case& c : cases) {
    e2e::TempDir dir;
    const std::string root = dir.file("history");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    for (const File& f : c.files) {
      const std::string unit = root + "/" + f.unit;
      mkdir(unit.c_str(), 0755);
      write_file(history::day_file(unit, today - f.age), Bytes(static_cast<size_t>(f.bytes), 1));
    }
    const history::Swept swept = history::sweep(root, today, {c.days, c.max_bytes});
    EXPECT_EQ(swept.error, "") << c.name;
    long long kept = 0;
    for (const File& f : c.files) {
      const std::string key = std::string(f.unit) + "/" + std::to_string(f.age);
      const bool gone = !exists(history::day_file(root + "/" + f.unit, today - f.age));
      EXPECT_EQ(gone, c.removed.count(key) == 1) << c.name << ": " << key;
      if (!gone) kept += f.bytes;
    }
    EXPECT_EQ(swept.removed.size(), c.removed.size()) << c.name;
    EXPECT_EQ(swept.bytes_kept, kept) << c.name;
  }
}

TEST(Retention, TouchesOnlyDayFilesAndFollowsNoSymlink) {
  e2e::TempDir dir;
  const std::string root = dir.file("history");
  const std::string outside = dir.file("outside");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/a").c_str(), 0755), 0);
  const history::Day today = day("2026-12-16");
  const std::string old_outside = history::day_file(outside, today - 100);
  write_file(old_outside, Bytes(100, 1));
  // A unit folder that is a symlink out, a day-file name that is a symlink out, another file.
  ASSERT_EQ(symlink(outside.c_str(), (root + "/linked").c_str()), 0);
  const std::string link = history::day_file(root + "/a", today - 90);
  ASSERT_EQ(symlink(old_outside.c_str(), link.c_str()), 0);
  write_file(root + "/a/notes.bin", Bytes(100, 1));
  write_file(root + "/old.bin", Bytes(100, 1));
  const std::string old = history::day_file(root + "/a", today - 80);
  write_file(old, Bytes(100, 1));

  const history::Swept swept = history::sweep(root, today, {1, 1});
  EXPECT_FALSE(exists(old));
  EXPECT_EQ(swept.removed, std::vector<std::string>{old});
  for (const std::string& kept : {old_outside, link, root + "/a/notes.bin", root + "/old.bin"})
    EXPECT_TRUE(exists(kept)) << kept;
}

// One retention per folder while a unit writes there; a folder given up is forgotten, so that
// folders come and gone over a long run hold nothing (the heap is the allocator's count of what
// is handed out, which the sanitizers' allocators do not keep).
TEST(Retention, OnePerFolderWhileHeldAndNothingKeptOnceLetGo) {
  const history::Limits limits;
  const auto a = history::Retention::of("/nowhere/a", limits);
  EXPECT_EQ(history::Retention::of("/nowhere/a", limits), a);
  EXPECT_NE(history::Retention::of("/nowhere/b", limits), a);
  const std::weak_ptr<history::Retention> gone = history::Retention::of("/nowhere/c", limits);
  EXPECT_TRUE(gone.expired());

  const auto in_use = [] {
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
  };
  const std::string long_name(100, 'x');
  for (int i = 0; i < 100; ++i)
    history::Retention::of("/nowhere/" + long_name + std::to_string(i), limits);
  const long before = in_use();
  for (int i = 100; i < 10000; ++i)
    history::Retention::of("/nowhere/" + long_name + std::to_string(i), limits);
  const long after = in_use();
  std::cerr << "9 900 folders given up: heap in use " << before << " -> " << after << " bytes\n";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Kept, each name would hold some four hundred bytes: nearly four megabytes.
  EXPECT_LT(after - before, 64 * 1024);
#endif
  EXPECT_EQ(history::Retention::of("/nowhere/a", limits), a);
}

TEST(UnitHistory, KeepsOneRecordPerIntervalOnTheClock) {
  e2e::TempDir dir;
  const std::string root = dir.file("history");
  const int64_t start_ms = history::day_start(day("2026-12-16")) * 1000;
  history::UnitHistory h;
  std::string error;
  ASSERT_TRUE(h.open_days(root, "crac-1", {}, start_ms, error)) << error;
  h.set_interval(60);
  // Polled every second from 0.5 s past midnight for three minutes and a bit: one record in
  // each of the minutes 0, 1, 2 and 3, the first of each.
  std::vector<uint8_t> marks;
  for (int i = 0; i <= 180; ++i) {
    const Bytes r = record_at(0, static_cast<uint8_t>(i));
    ASSERT_TRUE(h.append(r.data(), static_cast<int>(r.size()), start_ms + 500 + i * 1000, error))
        << error;
  }
  history::Contents c;
  ASSERT_TRUE(history::read_file(root + "/crac-1/2026-12-16.bin", c, error)) << error;
  for (const auto& r : c.records) marks.push_back(r[0]);
  EXPECT_EQ(marks, (std::vector<uint8_t>{0, 60, 120, 180}));
  EXPECT_EQ(h.records_written(), 4);
  EXPECT_EQ(h.records_skipped(), 177);

  // Without an interval every record is kept, in a single history file too.
  history::UnitHistory all;
  ASSERT_TRUE(all.open_file(dir.file("one.bin"), error)) << error;
  const Bytes r = record_at(0, 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(all.append(r.data(), 839, start_ms + i, error));
  EXPECT_EQ(size_of(dir.file("one.bin")), 3 * 839);
}

TEST(UnitHistory, ANewDayStartsAFileAndSweepsTheOldOnes) {
  e2e::TempDir dir;
  const std::string root = dir.file("history");
  const history::Day today = day("2026-12-16");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/crac-1").c_str(), 0755), 0);
  // Left from an earlier run: older than the two days kept.
  const std::string stale = history::day_file(root + "/crac-1", today - 5);
  write_file(stale, Bytes(839, 1));

  history::UnitHistory h;
  std::string error;
  const int64_t before_midnight = (history::day_start(today + 1) - 1) * 1000;
  ASSERT_TRUE(h.open_days(root, "crac-1", {2, 1 << 20}, before_midnight, error)) << error;
  EXPECT_FALSE(exists(stale));  // swept when the unit opened its day
  const Bytes r = record_at(0, 1);
  ASSERT_TRUE(h.append(r.data(), 839, before_midnight, error)) << error;
  ASSERT_TRUE(h.append(r.data(), 839, before_midnight + 1000, error)) << error;
  ASSERT_TRUE(h.append(r.data(), 839, before_midnight + 2000, error)) << error;
  EXPECT_EQ(size_of(history::day_file(root + "/crac-1", today)), 839);
  EXPECT_EQ(size_of(history::day_file(root + "/crac-1", today + 1)), 2 * 839);

  // Two days later only the last two days are kept.
  ASSERT_TRUE(h.append(r.data(), 839, before_midnight + 2 * 86400 * 1000LL, error)) << error;
  EXPECT_FALSE(exists(history::day_file(root + "/crac-1", today)));
  EXPECT_TRUE(exists(history::day_file(root + "/crac-1", today + 1)));
}

TEST(UnitHistory, TheSizeBoundIsKeptWhileWriting) {
  e2e::TempDir dir;
  const std::string root = dir.file("history");
  const history::Day today = day("2026-12-16");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/crac-2").c_str(), 0755), 0);
  const std::string yesterday = history::day_file(root + "/crac-2", today - 1);
  write_file(yesterday, Bytes(839 * 4, 1));
  history::UnitHistory h;
  std::string error;
  const int64_t noon = (history::day_start(today) + 43200) * 1000;
  ASSERT_TRUE(h.open_days(root, "crac-1", {31, 839 * 6}, noon, error)) << error;
  const Bytes r = record_at(0, 1);
  ASSERT_TRUE(h.append(r.data(), 839, noon, error));
  ASSERT_TRUE(h.append(r.data(), 839, noon + 1000, error));
  EXPECT_TRUE(exists(yesterday));  // six records in all: within the bound
  ASSERT_TRUE(h.append(r.data(), 839, noon + 2000, error));
  EXPECT_FALSE(exists(yesterday));  // the seventh crossed it
}

TEST_F(TrendHistory, TheTrendReadsBackAcrossDayFiles) {
  e2e::TempDir dir;
  const std::string unit = dir.file("crac-1");
  ASSERT_EQ(mkdir(unit.c_str(), 0755), 0);
  const history::Day today = day("2026-12-16");
  const int64_t t0 = history::day_start(today - 1) + 80000;
  Bytes yesterday, latest;
  for (uint8_t i = 0; i < 3; ++i) {
    const Bytes r = record_at(t0 + i * 60, i);
    yesterday.insert(yesterday.end(), r.begin(), r.end());
  }
  const int64_t t1 = history::day_start(today) + 60;
  for (uint8_t i = 3; i < 5; ++i) {
    const Bytes r = record_at(t1 + (i - 3) * 60, i);
    latest.insert(latest.end(), r.begin(), r.end());
  }
  write_file(history::day_file(unit, today - 1), yesterday);
  write_file(history::day_file(unit, today), latest);

  const auto marks = [](const std::vector<std::vector<uint8_t>>& records) {
    std::vector<int> out;
    for (const auto& r : records) out.push_back(r[0]);
    return out;
  };
  std::vector<std::vector<uint8_t>> records;
  std::string error;
  ASSERT_TRUE(web::read_history_tail(unit, 4, records, error)) << error;
  EXPECT_EQ(marks(records), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(site::record_time_ms(records.front().data()), (t0 + 60) * 1000);
  ASSERT_TRUE(web::read_history_tail(unit, 100, records, error)) << error;
  EXPECT_EQ(marks(records), (std::vector<int>{0, 1, 2, 3, 4}));

  // A range by the records' own stamps, across the two days, and its latest `limit`.
  ASSERT_TRUE(web::read_history_range(unit, (t0 + 60) * 1000, t1 * 1000, 100, records, error));
  EXPECT_EQ(marks(records), (std::vector<int>{1, 2, 3}));
  ASSERT_TRUE(web::read_history_range(unit, 0, INT64_MAX, 2, records, error));
  EXPECT_EQ(marks(records), (std::vector<int>{3, 4}));
  // A single history file reads as before.
  ASSERT_TRUE(web::read_history_tail(history::day_file(unit, today - 1), 2, records, error));
  EXPECT_EQ(marks(records), (std::vector<int>{1, 2}));
  ASSERT_TRUE(web::read_history_tail(dir.file("none"), 2, records, error)) << error;
  EXPECT_TRUE(records.empty());
}

// A day file that is a symlink is refused with a reason, never written through to its target,
// when the unit opens its day and when a new day starts; a record refused leaves its interval
// free, so the retry once the link is gone stores it.
TEST(UnitHistory, ADayFileThatIsASymlinkIsRefusedAndTheRetryStores) {
  e2e::TempDir dir;
  const std::string root = dir.file("history");
  const std::string folder = root + "/crac-1";
  const std::string target = dir.write("elsewhere.bin", "");
  const history::Day today = day("2026-12-16");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(symlink(target.c_str(), history::day_file(folder, today).c_str()), 0);
  std::string error;
  {
    history::UnitHistory h;
    EXPECT_FALSE(h.open_days(root, "crac-1", {}, history::day_start(today) * 1000, error));
    EXPECT_NE(error.find("is a symlink"), std::string::npos) << error;
  }
  ASSERT_EQ(unlink(history::day_file(folder, today).c_str()), 0);

  history::UnitHistory h;
  h.set_interval(60);
  const int64_t late = (history::day_start(today + 1) - 2) * 1000;
  ASSERT_TRUE(h.open_days(root, "crac-1", {}, late, error)) << error;
  const Bytes r = record_at(0, 7);
  ASSERT_TRUE(h.append(r.data(), 839, late, error)) << error;
  const int64_t next_day = history::day_start(today + 1) * 1000 + 500;
  ASSERT_EQ(symlink(target.c_str(), history::day_file(folder, today + 1).c_str()), 0);
  error.clear();
  EXPECT_FALSE(h.append(r.data(), 839, next_day, error));
  EXPECT_NE(error.find("is a symlink"), std::string::npos) << error;
  EXPECT_EQ(size_of(target), 0);
  ASSERT_EQ(unlink(history::day_file(folder, today + 1).c_str()), 0);
  ASSERT_TRUE(h.append(r.data(), 839, next_day + 1000, error)) << error;
  EXPECT_EQ(size_of(history::day_file(folder, today + 1)), 839);
  EXPECT_EQ(h.records_written(), 2);
}

// Records written in a burst reach the disk with one sync a second at most; a sync asked for at
// once (a cycle that broke off) takes what is pending, and nothing when all is on the disk.
TEST(HistoryFile, TheDiskIsSyncedAtMostOnceASecond) {
  e2e::TempDir dir;
  history::Writer w;
  std::string error;
  ASSERT_TRUE(w.open(dir.file("h.bin"), error)) << error;
  const Bytes r(839, 1);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(w.append(r.data(), 839, error)) << error;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(w.syncs(), 1);  // the first record is synced at once
  EXPECT_LE(w.syncs(), 1 + static_cast<long long>(elapsed));
  const long long before = w.syncs();
  ASSERT_TRUE(w.sync(true, error)) << error;
  const long long after = w.syncs();
  EXPECT_LE(after - before, 1);
  ASSERT_TRUE(w.sync(true, error)) << error;
  EXPECT_EQ(w.syncs(), after);
  EXPECT_EQ(size_of(dir.file("h.bin")), 200 * 839);
}
