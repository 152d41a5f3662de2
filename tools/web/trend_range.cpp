#include "tools/web/trend_range.h"

#include <algorithm>

#include "tools/site/signal_catalog.h"
#include "tools/web/trend.h"

namespace web {

bool history_range(const std::string& history, int64_t from_ms, int64_t to_ms, size_t max,
                   std::vector<std::vector<uint8_t>>& records, std::string& error) {
  records.clear();
  if (history.empty()) return true;
  if (!read_history_tail(history, max, records, error)) return false;
  records.erase(std::remove_if(records.begin(), records.end(),
                               [&](const std::vector<uint8_t>& r) {
                                 const int64_t t = site::record_time_ms(r.data());
                                 return t < from_ms || t > to_ms;
                               }),
                records.end());
  return true;
}

}  // namespace web
