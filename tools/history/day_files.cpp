/*
 * Turns UTC days into day file names and back, and picks the day files that cover a span of
 * seconds. One pair of calendar conversions carries both directions: parsing a date computes its
 * day number, then formats that number again to prove the date exists. Folder listings pass each
 * name through this same parser before the file itself is looked at. Nothing is kept between
 * calls, and the parsers leave their result untouched when they return false.
 */
#include "tools/history/day_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace history {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
Day days_from_civil(long long y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the very end. For 2026-03-01, era is 5, yoe 26, doy 0 and doe 9496, which gives
  // 730485 + 9496 - 719468 = 20513.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down: year -1
  // must land in era -1, not 0.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of days_from_civil, with the same March-based year; the last line adds the year back
// for January and February.
void civil_from_days(Day z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
}

// Takes exactly n digits, without sign or space, and fails if the string ends early. `out` may
// hold a partial number after a failure.
bool digits(const std::string& s, size_t at, size_t n, unsigned& out) {
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

Day day_of(int64_t unix_seconds) {
  const int64_t q = unix_seconds / 86400;
  // Seconds before 1970 need rounding down: -1 divides to 0 with remainder -1 and so belongs to
  // day -1, while -86400 divides evenly and stays at -1.
  return unix_seconds % 86400 < 0 ? q - 1 : q;
}

int64_t day_start(Day day) { return day * 86400; }

std::string day_name(Day day) {
  long long y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(day, y, m, d);
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u", y, m, d);
  return text;
}

bool parse_day(const std::string& text, Day& day) {
  unsigned y = 0, m = 0, d = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !digits(text, 0, 4, y) ||
      !digits(text, 5, 2, m) || !digits(text, 8, 2, d) || m < 1 || m > 12 || d < 1 || d > 31)
    return false;
  const Day parsed = days_from_civil(y, m, d);
  // 2026-02-30 would land in March: only a date that exists names itself.
  if (day_name(parsed) != text) return false;
  day = parsed;
  return true;
}

bool day_file_name(const std::string& name, Day& day) {
  // The length is tested first because compare and substr throw when their start lies past the end
  // of the name.
  return name.size() == 14 && name.compare(10, 4, ".bin") == 0 && parse_day(name.substr(0, 10), day);
}

std::string day_file(const std::string& folder, Day day) {
  return folder + "/" + day_name(day) + ".bin";
}

bool list_days(const std::string& folder, Day from, Day to, std::vector<DayFile>& files,
               std::string& error) {
  files.clear();
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return true;
    error = "cannot read history folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  while (const dirent* entry = readdir(dir)) {
    DayFile f;
    if (!day_file_name(entry->d_name, f.day) || f.day < from || f.day > to) continue;
    struct stat st {};
    // lstat: a symlink named like a day file is not one, and is never followed.
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    f.path = folder + "/" + entry->d_name;
    f.bytes = static_cast<long long>(st.st_size);
    files.push_back(std::move(f));
  }
  closedir(dir);
  // readdir gives no useful order, and callers rely on oldest first.
  std::sort(files.begin(), files.end(),
            [](const DayFile& a, const DayFile& b) { return a.day < b.day; });
  return true;
}

bool list_days(const std::string& folder, std::vector<DayFile>& files, std::string& error) {
  return list_days(folder, LLONG_MIN, LLONG_MAX, files, error);
}

bool parse_time(const std::string& text, bool end, int64_t& unix_seconds) {
  std::string t = text;
  if (!t.empty() && (t.back() == 'Z' || t.back() == 'z')) t.pop_back();
  Day day = 0;
  if (t.size() < 10 || !parse_day(t.substr(0, 10), day)) return false;
  int64_t at = day_start(day);
  if (t.size() == 10) {
    // An end is inclusive, so a bare date reaches 86399 seconds past midnight.
    unix_seconds = at + (end ? 86399 : 0);
    return true;
  }
  unsigned h = 0, m = 0, s = 0;
  if ((t[10] != 'T' && t[10] != 't' && t[10] != ' ') || (t.size() != 16 && t.size() != 19) ||
      !digits(t, 11, 2, h) || t[13] != ':' || !digits(t, 14, 2, m) || h > 23 || m > 59)
    return false;
  if (t.size() == 19 && (t[16] != ':' || !digits(t, 17, 2, s) || s > 59)) return false;
  at += h * 3600 + m * 60 + s;
  // Only a time without seconds is widened: 10:30 as an end is 37800 + 59 = 37859 seconds into the
  // day, while 10:30:00 stays at 37800.
  unix_seconds = at + (end && t.size() == 16 ? 59 : 0);
  return true;
}

bool history_files(const std::string& path, int64_t from_s, int64_t to_s,
                   std::vector<std::string>& files, std::string& error) {
  files.clear();
  // Anything that is not a folder, even a missing path, is passed on as a file, so a failure shows
  // only when it is opened. The range is not applied to it.
  if (!is_folder(path)) {
    files.push_back(path);
    return true;
  }
  std::vector<DayFile> days;
  // The range is widened to whole days, so the first and last files may hold records outside it;
  // callers must still filter by time.
  if (!list_days(path, day_of(from_s), day_of(to_s), days, error)) return false;
  for (DayFile& d : days) files.push_back(std::move(d.path));
  return true;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace history
