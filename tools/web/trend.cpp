/*
 * Reads a unit's stored records back and reduces long series of points to a size a chart can show.
 * A tail read walks the history files from the newest back until it has enough records, then puts
 * them in time order. A range read streams the files once through a visitor, and the bounded range
 * read is such a visitor that keeps only the latest records. Reasons for failure travel back in
 * `error`, and a file that does not exist counts as one without records.
 */
#include "tools/web/trend.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <iterator>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/velmora_data.h"
#include "tools/history/day_files.h"
#include "tools/history/history_file.h"
#include "tools/site/signal_catalog.h"

namespace web {

// Each run holds at least two points here, because n exceeds `points`. With 10 points and `points`
// 4 there are two runs, 0 to 4 and 5 to 9, giving up to four points; `points` 5 gives the same two
// runs.
std::vector<TrendPoint> thin(const std::deque<TrendPoint>& series, int points) {
  std::vector<TrendPoint> out;
  const size_t n = series.size();
  if (points < 1) return out;
  if (n <= static_cast<size_t>(points)) return {series.begin(), series.end()};
  const size_t runs = points >= 2 ? static_cast<size_t>(points) / 2 : 1;
  out.reserve(2 * runs);
  for (size_t r = 0; r < runs; ++r) {
    const size_t begin = r * n / runs;
    const size_t end = (r + 1) * n / runs;
    size_t lo = begin;
    size_t hi = begin;
    for (size_t i = begin; i < end; ++i) {
      // Strict comparisons keep the first of equal values, so `lo == hi` after the loop means that
      // the whole run has one value.
      if (series[i].second < series[lo].second) lo = i;
      if (series[i].second > series[hi].second) hi = i;
    }
    // One point cannot hold both extremes, so the lowest of the whole series stands for it.
    if (points == 1) {
      out.push_back(series[lo]);
    } else if (lo == hi) {
      // A flat run: its ends, so that the chart still spans its time.
      out.push_back(series[begin]);
      if (end - 1 != begin) out.push_back(series[end - 1]);
    } else {
      out.push_back(series[std::min(lo, hi)]);
      out.push_back(series[std::max(lo, hi)]);
    }
  }
  return out;
}

namespace {

// Only ENOENT counts as missing; after another stat failure the caller goes on to open the file
// and reports what that says.
bool missing(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The last `last_count` whole records of one file, appended to `records`.
bool read_file_records(const std::string& path, long long last_count,
                       std::vector<std::vector<uint8_t>>& records, std::string& error) {
  if (missing(path)) return true;
  history::Reader reader;
  if (!reader.open(path, error, "history file")) return false;
  // With 500 records and `last_count` 200 reading starts at index 300; a shorter file is read from
  // 0.
  const long long first = reader.records() > last_count ? reader.records() - last_count : 0;
  history::Record record;
  std::string why;
  for (long long i = first; i < reader.records(); ++i) {
    // The file shrank under us: keep what was whole.
    if (!reader.read_record(i, record, why)) break;
    records.push_back(std::move(record));
  }
  return true;
}

}  // namespace

// `records` is filled only after every needed file was read, so it stays empty on failure.
bool read_history_tail(const std::string& path, size_t count,
                       std::vector<std::vector<uint8_t>>& records, std::string& error) {
  records.clear();
  std::vector<std::string> files;
  if (!history::history_files(path, INT64_MIN, INT64_MAX, files, error)) return false;
  // The newest day first, back until enough records are read; then in time order.
  std::vector<std::vector<std::vector<uint8_t>>> days;
  size_t have = 0;
  for (auto f = files.rbegin(); f != files.rend() && have < count; ++f) {
    std::vector<std::vector<uint8_t>> day;
    // Each older file is asked only for what is still lacking: for 2000 records, a newest day of
    // 1500 leaves 500 to take from the end of the day before.
    if (!read_file_records(*f, static_cast<long long>(count - have), day, error)) return false;
    have += day.size();
    days.push_back(std::move(day));
  }
  records.reserve(have);
  for (auto d = days.rbegin(); d != days.rend(); ++d)
    for (auto& r : *d) records.push_back(std::move(r));
  return true;
}

bool each_history_record(const std::string& path, int64_t from_ms, int64_t to_ms, const HistoryVisitor& each,
                         HistoryRead& read, std::string& error) {
  read = HistoryRead{};
  std::vector<std::string> files;
  // Whole seconds around the range: a day file is named by its day, a record by its millisecond.
  const int64_t from_s = from_ms / 1000 - (from_ms % 1000 < 0 ? 1 : 0);
  // Division truncates towards zero, so a negative start is taken one second lower: -1500 ms gives
  // -2 s, not -1. The exact bounds are applied to each record below.
  if (!history::history_files(path, from_s, to_ms / 1000, files, error)) return false;
  read.files = files.size();
  history::Record record;
  for (const std::string& file : files) {
    if (missing(file)) continue;
    history::Reader reader;
    if (!reader.open(file, error)) return false;
    long long number = 0;
    std::string why;
    while (reader.next(record, why)) {
      // Counted before the time check, so the number is the record's place in its file, not among
      // the matches.
      ++number;
      const int64_t at = site::record_time_ms(record.data());
      if (at < from_ms || at > to_ms) continue;
      if (!each(record, file, number)) return true;
    }
    // `next` ends the loop both at the end of the file and on an error; only an error leaves a
    // reason in `why`.
    if (!why.empty()) {
      error = why;
      return false;
    }
    if (reader.torn_bytes() != 0 && read.torn_file.empty()) {
      read.torn_file = file;
      read.torn_bytes = reader.torn_bytes();
      read.torn_after = reader.records();
    }
  }
  return true;
}

bool read_history_range(const std::string& path, int64_t from_ms, int64_t to_ms, size_t limit,
                        std::vector<std::vector<uint8_t>>& records, std::string& error) {
  records.clear();
  std::deque<std::vector<uint8_t>> kept;
  HistoryRead read;
  const bool ok = each_history_record(path, from_ms, to_ms, [&](const std::vector<uint8_t>& r, const std::string&, long long) {
    kept.push_back(r);
    // Dropping the front after each push holds at most `limit` + 1 records at a time; with limit
    // 3, five matches leave the last three, and limit 0 leaves none.
    if (kept.size() > limit) kept.pop_front();
    return true;
  }, read, error);
  if (!ok) return false;
  records.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return true;
}

}  // namespace web
