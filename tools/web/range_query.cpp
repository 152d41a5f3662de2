/*
 * Checks the query text of a time-range request and fills a RangeQuery from it. read_query splits
 * and decodes the parameters and refuses unknown or repeated names, epoch_ms reads the digits, and
 * absent bounds get their defaults before the range itself is judged. The result is meant to be
 * read only after true, since a refusal can leave it partly filled.
 */
#include "tools/web/range_query.h"

#include "tools/web/request.h"

namespace web {

namespace {

// 1..15 decimal digits: milliseconds to the year 33658, and no sign, space or exponent.
bool epoch_ms(const std::string& text, int64_t& out) {
  if (text.empty() || text.size() > 15) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Fifteen digits stay below 10^15, so this cannot overflow int64_t.
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

bool parse_range_query(const std::string& query, int64_t now_ms, bool with_signal,
                       RangeQuery& out, std::string& error) {
  out = RangeQuery{};
  QueryParams p;
  const std::vector<std::string> names = with_signal ? std::vector<std::string>{"signal", "from", "to"}
                                                     : std::vector<std::string>{"from", "to"};
  if (!read_query(query, names, with_signal ? "use signal=ID, from=MS and to=MS" : "use from=MS and to=MS", p,
                  error))
    return false;
  for (const char* name : {"from", "to"}) {
    const auto it = p.find(name);
    if (it != p.end() && !epoch_ms(it->second, name[0] == 'f' ? out.from_ms : out.to_ms)) {
      error = std::string(name) + " must be a time in milliseconds since 1970-01-01 UTC (digits only)";
      return false;
    }
  }
  if (with_signal) {
    const auto signal = p.find("signal");
    if (signal == p.end()) {
      error = "a trend needs ?signal=ID, the id of an analogue point";
      return false;
    }
    if (signal->second.empty() || signal->second.size() > kMaxSignalName) {
      error = "signal must be a point's id (1.." + std::to_string(kMaxSignalName) + " bytes)";
      return false;
    }
    out.signal = signal->second;
  }
  // The order matters: from's default is counted back from to, so to must be settled first. With
  // to=86400500 and no from, from becomes 500; a to within the first day gives 0, not a negative
  // time.
  if (p.count("to") == 0) out.to_ms = now_ms;
  if (p.count("from") == 0) out.from_ms = out.to_ms > kDayMs ? out.to_ms - kDayMs : 0;
  if (out.from_ms > out.to_ms) {
    error = "from is after to";
    return false;
  }
  if (out.to_ms - out.from_ms > kMaxRangeMs) {
    error = "the range is longer than 31 days; ask for it in parts";
    return false;
  }
  return true;
}

}  // namespace web
