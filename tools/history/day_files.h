#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A unit's history kept as one file a day: FOLDER/YYYY-MM-DD.bin, each the whole records stored
// on that day. Days are UTC days: a local day repeats an hour when the clocks go back, a UTC day
// is always 86400 seconds, so day files never overlap and their age is plain arithmetic. Each
// record keeps its own time stamp for readers.
namespace history {

using Day = long long;  // days since 1970-01-01

Day day_of(int64_t unix_seconds);
int64_t day_start(Day day);  // unix seconds at 00:00 UTC
std::string day_name(Day day);  // "2026-12-16"
// "YYYY-MM-DD", a date that exists; nothing else.
bool parse_day(const std::string& text, Day& day);
// "YYYY-MM-DD.bin": the name of a day file, and its day.
bool day_file_name(const std::string& name, Day& day);
std::string day_file(const std::string& folder, Day day);

struct DayFile {
  Day day = 0;
  std::string path;
  long long bytes = 0;
};

// The day files of a unit's folder from `from` to `to` (inclusive), oldest first: only regular
// files named like a day file (a symlink is not followed). A missing folder holds none.
bool list_days(const std::string& folder, Day from, Day to, std::vector<DayFile>& files,
               std::string& error);
bool list_days(const std::string& folder, std::vector<DayFile>& files, std::string& error);

// A moment as the command line gives it, UTC: "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or
// "YYYY-MM-DDTHH:MM:SS" (a space for the T, and a trailing Z, are taken too). As an end
// (`end`), a date stands for its last second and a minute for its last second.
bool parse_time(const std::string& text, bool end, int64_t& unix_seconds);

// The files a unit's history is read from, oldest first: the file itself, or the day files of
// its folder whose days meet the range from `from_s` to `to_s` (unix seconds, inclusive).
bool history_files(const std::string& path, int64_t from_s, int64_t to_s,
                   std::vector<std::string>& files, std::string& error);

// Whether `path` is a folder (symlinks followed, as a user naming one means it).
bool is_folder(const std::string& path);

}  // namespace history
