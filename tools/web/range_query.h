#pragma once
#include <cstdint>
#include <string>

// The time range of the alarm log's and the downloads' requests: ?from=MS&to=MS in milliseconds
// since the epoch (as every time the API gives), and for a trend ?signal=ID.
namespace web {

constexpr int64_t kDayMs = 24LL * 3600 * 1000;
constexpr int64_t kMaxRangeMs = 31 * kDayMs;  // what a unit's history keeps

struct RangeQuery {
  int64_t from_ms = 0;
  int64_t to_ms = 0;
  std::string signal;
};

// to defaults to `now_ms`, from to a day before to. Each parameter once, whole digits only,
// from <= to, at most kMaxRangeMs apart; signal (required when `with_signal`, refused otherwise)
// is a point's id or name. False with a one-line reason.
bool parse_range_query(const std::string& query, int64_t now_ms, bool with_signal,
                       RangeQuery& out, std::string& error);

}  // namespace web
