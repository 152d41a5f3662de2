#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A unit's history records in a time range, for the trend download.
namespace web {

constexpr size_t kMaxTrendCsvRows = 10000;

// The whole records of the unit's history (its folder of day files, or its one file) stamped
// within [from_ms, to_ms], oldest first, at most the newest `max` of them. A missing file is none; false with a
// one-line reason when it cannot be read.
bool history_range(const std::string& history, int64_t from_ms, int64_t to_ms, size_t max,
                   std::vector<std::vector<uint8_t>>& records, std::string& error);

}  // namespace web
