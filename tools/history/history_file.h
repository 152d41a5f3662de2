#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/velmora_data.h"

// A history file: the 839-byte records of completed cycles, one after another, appended whole.
namespace history {

using Record = std::vector<uint8_t>;

struct Contents {
  std::vector<Record> records;  // every whole record, in file order
  long long torn_bytes = 0;     // bytes after the last whole record
};

// The whole records of the bytes of a record or history file, and the length of the torn tail.
Contents split_records(const uint8_t* bytes, size_t size);

// Reads a record or a history file whole. False with a one-line reason when it cannot be read.
// For small files; Reader takes a file of any length record by record.
bool read_file(const std::string& path, Contents& contents, std::string& error);

// A record or history file read record by record, in constant memory. Only a regular file is
// opened (a FIFO, a device or a directory is refused with a reason); its whole records are those
// it held when opened.
class Reader {
 public:
  Reader() = default;
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // `what` names the file in the reason ("record file"); none: "cannot read PATH: ...".
  bool open(const std::string& path, std::string& error, const std::string& what = "");
  long long records() const { return records_; }
  long long torn_bytes() const { return torn_bytes_; }

  // The next record in file order; false after the last one, or with a reason when it cannot
  // be read.
  bool next(Record& record, std::string& error);
  // Record `index` (from 0).
  bool read_record(long long index, Record& record, std::string& error);

 private:
  int fd_ = -1;
  std::string path_;
  long long records_ = 0;
  long long torn_bytes_ = 0;
  long long next_ = 0;
};

// Appends records to a history file. A file that does not end on a record boundary is refused,
// since every record after it would be misread; a record that cannot be written whole is taken
// back, so the file never gains a torn record. The disk is synced at most once a second
// (kSyncPeriod): a record waits for the next append, sync() or the close to reach the disk, so a
// power cut loses at most the last second's records when sync() is called at least that often.
class Writer {
 public:
  static constexpr std::chrono::seconds kSyncPeriod{1};
  Writer() = default;
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // With `no_follow`, a file that is a symlink is refused rather than written through (day
  // files, which nobody names by hand).
  bool open(const std::string& path, std::string& error, bool no_follow = false);
  bool append(const void* record, int length, std::string& error);
  // Syncs what was written since the last sync: at once with `now`, else once kSyncPeriod has
  // passed since the last one.
  bool sync(bool now, std::string& error);
  const std::string& path() const { return path_; }
  long long records_written() const { return written_; }
  long long syncs() const { return syncs_; }

 private:
  int fd_ = -1;
  std::string path_;
  long long written_ = 0;
  long long syncs_ = 0;
  bool dirty_ = false;
  std::chrono::steady_clock::time_point synced_at_{};
};

}  // namespace history
