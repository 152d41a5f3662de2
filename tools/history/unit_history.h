#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/history/day_files.h"
#include "tools/history/history_file.h"
#include "tools/history/retention.h"

// Where a unit's records are stored: one history file as named, or a file a day in the unit's
// folder of a site history folder (FOLDER/UNIT/YYYY-MM-DD.bin) under the folder's retention.
// With an interval, at most one record is kept per interval.
namespace history {

// Makes FOLDER and FOLDER/UNIT for each unit when missing, before anything opens a file in them
// (the alarm logs and the MQTT journal live there too). False with a one-line reason.
bool make_folders(const std::string& folder, const std::vector<std::string>& units,
                  std::string& error);

class UnitHistory {
 public:
  bool open_file(const std::string& path, std::string& error);
  // Makes FOLDER and FOLDER/UNIT when missing; `now_ms` picks the first day file.
  bool open_days(const std::string& folder, const std::string& unit, const Limits& limits,
                 int64_t now_ms, std::string& error);
  // Records are kept when they fall in another interval of the clock than the last kept one
  // (intervals counted from 00:00 UTC): a unit polled every second keeps one a minute with 60,
  // on the minute, without drifting by a cycle's length each time. 0 keeps every record.
  void set_interval(double seconds) { interval_ms_ = static_cast<int64_t>(seconds * 1000.0); }

  // Stores the record made at `now_ms` (unix milliseconds); true without writing when its
  // interval already has one. A record that cannot be stored whole gives false and a reason.
  bool append(const void* record, int length, int64_t now_ms, std::string& error);

  // Syncs the records written and not yet on the disk: at once with `now` (a cycle that broke
  // off: the unit may stay quiet a while), else when the last sync is a second old.
  bool sync(bool now, std::string& error);

  long long records_written() const { return written_; }
  long long records_skipped() const { return skipped_; }
  // The file or, for day files, the unit's folder.
  const std::string& path() const { return path_; }

 private:
  bool open_day(Day day, std::string& error);

  std::string path_;
  bool days_ = false;
  Day day_ = 0;
  Writer writer_;
  std::unique_ptr<Writer> day_writer_;
  std::shared_ptr<Retention> retention_;
  int64_t interval_ms_ = 0;
  bool kept_any_ = false;
  int64_t last_slot_ = 0;
  long long written_ = 0;
  long long skipped_ = 0;
};

}  // namespace history
