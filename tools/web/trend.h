#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Trend series of analogue signals: bounded on the server, thinned for the screen.
namespace web {

using TrendPoint = std::pair<int64_t, double>;  // milliseconds since the epoch, value
constexpr size_t kTrendCapacity = 2000;

// At most `points` points: when there are more, each of points/2 equal runs keeps its lowest and
// its highest point in time order, so a short spike survives the thinning.
std::vector<TrendPoint> thin(const std::deque<TrendPoint>& series, int points);

// The last `count` whole records of a unit's history, oldest first: a history file (839 bytes a
// record, appended whole), or a folder of day files read back across days. A torn tail is left
// out. False with a one-line reason when it cannot be read; a missing file is no error (empty).
bool read_history_tail(const std::string& path, size_t count,
                       std::vector<std::vector<uint8_t>>& records, std::string& error);

// What a read of a history over a time range met besides its records.
struct HistoryRead {
  size_t files = 0;        // the history's files over the range (its one file, or day files)
  std::string torn_file;   // the first of them that ends in a torn record, "" when none
  long long torn_bytes = 0;     // its bytes after the last whole record
  long long torn_after = 0;     // its whole records before them
};

// The one reader of a unit's history over a time range, for `decode` and the page: every whole
// record of a history file or a folder of day files stamped within [from_ms, to_ms] (unix
// milliseconds, inclusive), oldest first, in constant memory, handed to `each` with its file
// and its number there (from 1). `each` returning false ends the read (still true). A day file
// taken by retention meanwhile is none. False with a one-line reason when a file cannot be read.
using HistoryVisitor =
    std::function<bool(const std::vector<uint8_t>& record, const std::string& file, long long number)>;
bool each_history_record(const std::string& path, int64_t from_ms, int64_t to_ms, const HistoryVisitor& each,
                         HistoryRead& read, std::string& error);

// The records of a unit's history (a file or a folder of day files) stamped from `from_ms` to
// `to_ms` (unix milliseconds, inclusive), oldest first; past `limit` records only the latest
// `limit` are kept. False with a one-line reason when it cannot be read.
bool read_history_range(const std::string& path, int64_t from_ms, int64_t to_ms, size_t limit,
                        std::vector<std::vector<uint8_t>>& records, std::string& error);

}  // namespace web
