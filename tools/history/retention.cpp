/*
 * Deletes the oldest day files across all unit folders under one folder until the age and size
 * limits are met, sparing files dated today or later. A sweep lists every unit, sorts the files
 * together and removes from the old end. Retention avoids doing that per record: it keeps a
 * running byte count and sweeps on first use, on a change of day or when the count passes a
 * threshold. Its public calls take the mutex before they touch that state.
 */
#include "tools/history/retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>

namespace history {

namespace {

struct Found {
  Day day;
  std::string unit;
  std::string name;
  long long bytes;
};

// A folder opened without following a symlink in its place.
int open_folder(int at, const std::string& name) {
  return openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Keeps only the first failure of a sweep, with the reason in errno; the sweep itself carries on.
void note(Swept& swept, const std::string& what) {
  if (swept.error.empty()) swept.error = what + ": " + std::strerror(errno);
}

void list_unit(int root, const std::string& folder, const std::string& unit, Swept& swept,
               std::vector<Found>& found) {
  const int fd = open_folder(root, unit);
  // A unit that cannot be opened is left out, so its bytes are missing from the total.
  if (fd < 0) return note(swept, "cannot read " + folder + "/" + unit);
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return note(swept, "cannot read " + folder + "/" + unit);
  }
  while (const dirent* entry = readdir(dir)) {
    Day day = 0;
    struct stat st {};
    if (!day_file_name(entry->d_name, day) ||
        fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    found.push_back({day, unit, entry->d_name, static_cast<long long>(st.st_size)});
  }
  // Also closes fd, which the directory stream took over from fdopendir.
  closedir(dir);
}

bool remove_day(int root, const std::string& folder, const Found& f, Swept& swept) {
  // The unit's folder is opened afresh without following a symlink and the file is removed
  // relative to it, so a folder swapped for a link since the listing is not entered.
  const int fd = open_folder(root, f.unit);
  const bool gone = fd >= 0 && unlinkat(fd, f.name.c_str(), 0) == 0;
  // Noted before close, which could overwrite errno.
  if (!gone) note(swept, "cannot remove " + folder + "/" + f.unit + "/" + f.name);
  if (fd >= 0) close(fd);
  if (gone) swept.removed.push_back(folder + "/" + f.unit + "/" + f.name);
  return gone;
}

}  // namespace

Swept sweep(const std::string& folder, Day today, const Limits& limits) {
  Swept swept;
  const int root = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    if (errno != ENOENT) note(swept, "cannot read history folder " + folder);
    return swept;
  }
  std::vector<Found> found;
  // closedir closes the descriptor it was given, so the stream gets a duplicate; root is still
  // needed for the removals.
  if (DIR* dir = fdopendir(dup(root))) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      struct stat st {};
      // A symlink to a folder is not a unit here, so nothing behind it is counted or removed.
      if (name == "." || name == ".." ||
          fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        continue;
      list_unit(root, folder, name, swept, found);
    }
    closedir(dir);
  } else {
    note(swept, "cannot read history folder " + folder);
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.day != b.day ? a.day < b.day : a.unit < b.unit;
  });
  long long total = 0;
  for (const Found& f : found) total += f.bytes;
  // At least one day is kept. With today at 100 and a limit of 7 days, first_kept is 94, and days
  // 94 to 100 stay.
  const Day first_kept = today - std::max(limits.days, 1) + 1;
  for (const Found& f : found) {
    if (f.day >= today) break;
    const bool too_old = f.day < first_kept;
    // Files come oldest first, so once one is young enough and the total fits, the rest can stay
    // too. With a bound of 100 and older files of 60, 50 and 40 bytes, removing the first leaves
    // 90 and stops.
    if (!too_old && total <= limits.max_bytes) break;
    // A failed removal still counts in the total, so the next oldest file may go in its place.
    if (remove_day(root, folder, f, swept)) total -= f.bytes;
  }
  close(root);
  swept.bytes_kept = total;
  return swept;
}

// The limits count only when the object is created; while it lives, later callers for the same
// folder string share it and theirs are ignored.
std::shared_ptr<Retention> Retention::of(const std::string& folder, const Limits& limits) {
  // One per folder while any unit writes there, so that units of all lines count together.
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<Retention>> open;
  std::lock_guard<std::mutex> lock(mutex);
  // A folder no unit writes to any more is forgotten, so that folders come and gone over a long
  // run leave nothing behind.
  for (auto it = open.begin(); it != open.end();)
    it = it->second.expired() ? open.erase(it) : std::next(it);
  std::shared_ptr<Retention> r = open[folder].lock();
  if (r == nullptr) {
    r = std::make_shared<Retention>(folder, limits);
    open[folder] = r;
  }
  return r;
}

void Retention::opened(Day today) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!swept_ || today != day_) sweep_locked(today);
}

void Retention::stored(Day day, long long bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The sweep measures the files anew and replaces this count, so a record should be in its file
  // before it is reported here.
  bytes_ += bytes;
  if (!swept_ || day != day_ || bytes_ > check_at_) sweep_locked(day);
}

long Retention::sweeps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sweeps_;
}

// The caller holds mutex_, so other units of this folder wait while the sweep runs.
void Retention::sweep_locked(Day today) {
  const Swept swept = sweep(folder_, today, limits_);
  swept_ = true;
  day_ = today;
  // The measured size corrects the running count. With a bound of 1600 bytes and 2000 kept, the
  // next sweep for size comes once the count exceeds 2100.
  bytes_ = swept.bytes_kept;
  ++sweeps_;
  // Today's files alone may hold more than the bound: the next sweep for size waits for another
  // sixteenth of it, so that a full folder is not listed at every record.
  check_at_ = bytes_ <= limits_.max_bytes ? limits_.max_bytes : bytes_ + limits_.max_bytes / 16;
  if (!swept.error.empty()) std::cerr << "velmora-host: history retention: " + swept.error + "\n";
}

}  // namespace history
