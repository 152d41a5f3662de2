#include "tools/web/trend_range.h"

#include "tools/web/trend.h"

namespace web {

bool history_range(const std::string& history, int64_t from_ms, int64_t to_ms, size_t max,
                   std::vector<std::vector<uint8_t>>& records, std::string& error) {
  records.clear();
  if (history.empty()) return true;
  // A unit's folder of day files or its one history file, read only over the days in range.
  return read_history_range(history, from_ms, to_ms, max, records, error);
}

}  // namespace web
