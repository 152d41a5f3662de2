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
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

bool parse_range_query(const std::string& query, int64_t now_ms, bool with_signal,
                       RangeQuery& out, std::string& error) {
  out = RangeQuery{};
  if (query.size() > kMaxQuery) {
    error = "the query is longer than " + std::to_string(kMaxQuery) + " bytes";
    return false;
  }
  bool have_from = false, have_to = false, have_signal = false;
  const std::string usage = with_signal ? "use signal=ID, from=MS and to=MS" : "use from=MS and to=MS";
  size_t at = 0;
  while (at < query.size()) {
    size_t amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(at, amp - at);
    at = amp + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string name, value;
    if (eq == std::string::npos || !url_decode(pair.substr(0, eq), name) ||
        !url_decode(pair.substr(eq + 1), value)) {
      error = "the query is not name=value pairs of percent-encoded UTF-8";
      return false;
    }
    if ((name == "from" && !have_from) || (name == "to" && !have_to)) {
      int64_t v = 0;
      if (!epoch_ms(value, v)) {
        error = name + " must be a time in milliseconds since 1970-01-01 UTC (digits only)";
        return false;
      }
      (name == "from" ? out.from_ms : out.to_ms) = v;
      (name == "from" ? have_from : have_to) = true;
    } else if (with_signal && name == "signal" && !have_signal) {
      if (value.empty() || value.size() > kMaxSignalName) {
        error = "signal must be a point's id (1.." + std::to_string(kMaxSignalName) + " bytes)";
        return false;
      }
      out.signal = value;
      have_signal = true;
    } else {
      error = "unknown or repeated query parameter (" + usage + ")";
      return false;
    }
  }
  if (with_signal && !have_signal) {
    error = "a trend needs ?signal=ID, the id of an analogue point";
    return false;
  }
  if (!have_to) out.to_ms = now_ms;
  if (!have_from) out.from_ms = out.to_ms > kDayMs ? out.to_ms - kDayMs : 0;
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
