#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Alarm events and command answers waiting for the broker, kept in a file so that a gateway
// killed while its broker is away loses none: each is appended before it counts as queued,
// synced in batches, given back in order after a restart, and forgotten once the broker has
// acknowledged it. Each carries a serial number that goes on across restarts, so that a consumer
// can drop the duplicates at-least-once delivery may bring.
//
// The file is one JSON object a line: {"serial":N,"topic":..,"payload":..} for an entry,
// {"done":N} once entry N was acknowledged (or dropped), {"next":N} first after a rewrite. The
// file is read back line by line, each line bounded in length and depth: a line cut short by a
// crash, one too long (never held in memory whole) or not such an object is skipped and counted,
// never the start refused.
//
// Serials stay below 2^62: a file claiming more is not believed. Counting on from there one per
// microsecond would take over 140 000 years to reach 2^64, so serials never wrap into repeats.
namespace mqtt {

class AlarmJournal {
 public:
  struct Entry {
    uint64_t serial = 0;
    std::string topic;
    std::string payload;
  };

  AlarmJournal() = default;
  ~AlarmJournal();
  AlarmJournal(const AlarmJournal&) = delete;
  AlarmJournal& operator=(const AlarmJournal&) = delete;

  static constexpr size_t kMaxLine = 64 * 1024;
  static constexpr uint64_t kMaxSerial = uint64_t{1} << 62;

  // Opens (or creates) the file and reads what it holds. An entry whose topic `own_topic` does
  // not accept (not one of this site's event topics) is dropped. False with a one-line reason
  // when the file is not a regular file or cannot be opened or written.
  bool open(const std::string& path, const std::function<bool(const std::string&)>& own_topic,
            std::string& error);
  // Lines of the file that could not be read (skipped), and entries dropped for their topic.
  size_t skipped_lines() const { return skipped_; }
  size_t foreign_entries() const { return foreign_; }
  bool is_open() const { return fd_ >= 0; }
  // The entries not yet acknowledged, in order (after open()).
  const std::vector<Entry>& waiting() const { return waiting_; }
  // The serial the next entry gets.
  uint64_t next_serial() const { return next_; }

  // Appends an entry; its serial is next_serial(). False when the write failed (the entry then
  // lives in memory only; said once by the caller).
  bool append(uint64_t serial, const std::string& topic, const std::string& payload);
  // Marks entry `serial` acknowledged (or dropped); the file is rewritten when nothing waits.
  void done(uint64_t serial);
  // Flushes what was appended to the disk.
  void sync();
  bool dirty() const { return dirty_; }
  // For a flush made by the caller without its locks: the descriptor to fdatasync (-1 when
  // nothing was appended since the last), counted as flushed from now on.
  int take_dirty();

 private:
  void rewrite_empty();

  std::string path_;
  int fd_ = -1;
  uint64_t next_ = 1;
  size_t outstanding_ = 0;  // appended and not done
  size_t lines_ = 0;        // in the file since the last rewrite
  bool dirty_ = false;
  size_t skipped_ = 0;
  size_t foreign_ = 0;
  std::vector<Entry> waiting_;
};

}  // namespace mqtt
