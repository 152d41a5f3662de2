#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/history/day_files.h"

// What a site's history folder (FOLDER/UNIT/YYYY-MM-DD.bin) keeps: the last `days` days, and no
// more than `max_bytes` in all; the oldest day files go first, whichever limit comes first.
namespace history {

struct Limits {
  int days = 31;                          // today counts as one
  long long max_bytes = 512LL << 20;      // the whole folder
};

struct Swept {
  std::vector<std::string> removed;  // oldest first
  long long bytes_kept = 0;
  std::string error;  // the first file or folder that could not be read or removed
};

// Removes day files by age, then oldest first while the folder holds more than the bound.
// Today's files (and any of a later day) stay whatever their size: one is open for writing.
// Only regular files named like day files in the unit folders are touched; a symlink, as a unit
// folder or as a file, is neither followed nor removed.
Swept sweep(const std::string& folder, Day today, const Limits& limits);

// The retention of one site history folder, shared by the units writing into it (from their
// lines' threads). It sweeps at the first day a unit opens, at each day change and when the
// records stored since the last sweep take the folder past its bound.
class Retention {
 public:
  static std::shared_ptr<Retention> of(const std::string& folder, const Limits& limits);
  Retention(std::string folder, const Limits& limits) : folder_(std::move(folder)), limits_(limits) {}

  void opened(Day today);
  void stored(Day day, long long bytes);
  long sweeps() const;

 private:
  void sweep_locked(Day today);

  std::string folder_;
  Limits limits_;
  mutable std::mutex mutex_;
  bool swept_ = false;
  Day day_ = 0;
  long long bytes_ = 0;
  long long check_at_ = 0;  // the next sweep for size, once the folder holds this much
  long sweeps_ = 0;
};

}  // namespace history
