#include "tools/history/unit_history.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace history {

namespace {

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool make_folder(const std::string& path, std::string& error) {
  if (mkdir(path.c_str(), 0755) == 0 || (errno == EEXIST && is_folder(path))) return true;
  error = "cannot make history folder " + path + ": " +
          (errno == EEXIST ? std::string("a file of that name is in the way") : std::strerror(errno));
  return false;
}

}  // namespace

bool make_folders(const std::string& folder, const std::vector<std::string>& units,
                  std::string& error) {
  if (!make_folder(folder, error)) return false;
  for (const std::string& unit : units)
    if (!make_folder(folder + "/" + unit, error)) return false;
  return true;
}

bool UnitHistory::open_file(const std::string& path, std::string& error) {
  days_ = false;
  path_ = path;
  return writer_.open(path, error);
}

bool UnitHistory::open_days(const std::string& folder, const std::string& unit,
                            const Limits& limits, int64_t now_ms, std::string& error) {
  days_ = true;
  path_ = folder + "/" + unit;
  if (!make_folder(folder, error) || !make_folder(path_, error)) return false;
  retention_ = Retention::of(folder, limits);
  const Day today = day_of(floor_div(now_ms, 1000));
  retention_->opened(today);
  return open_day(today, error);
}

bool UnitHistory::open_day(Day day, std::string& error) {
  auto writer = std::make_unique<Writer>();
  if (!writer->open(day_file(path_, day), error, true)) return false;
  day_writer_ = std::move(writer);
  day_ = day;
  return true;
}

bool UnitHistory::append(const void* record, int length, int64_t now_ms, std::string& error) {
  // The interval's slot is taken only by a record stored: one that failed leaves it free for a
  // retry within the same interval.
  const int64_t slot = interval_ms_ > 0 ? floor_div(now_ms, interval_ms_) : 0;
  if (interval_ms_ > 0 && kept_any_ && slot == last_slot_) {
    ++skipped_;
    // The last record kept still reaches the disk within its second.
    return sync(false, error);
  }
  if (!days_) {
    if (!writer_.append(record, length, error)) return false;
  } else {
    const Day day = day_of(floor_div(now_ms, 1000));
    // A new day: yesterday's file is closed and the retention sweeps before the first record.
    if (day != day_) {
      retention_->opened(day);
      if (!open_day(day, error)) return false;
    }
    if (!day_writer_->append(record, length, error)) return false;
    retention_->stored(day, length);
  }
  kept_any_ = true;
  last_slot_ = slot;
  ++written_;
  return true;
}

bool UnitHistory::sync(bool now, std::string& error) {
  Writer* writer = days_ ? day_writer_.get() : &writer_;
  return writer == nullptr || writer->sync(now, error);
}

}  // namespace history
