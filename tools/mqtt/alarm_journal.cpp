/*
 * Keeps unacknowledged messages in an append-only file of JSON lines. open() replays the old file
 * into a map keyed by serial, writes what is left to a side file and renames that over the old
 * one; the same descriptor then takes the lines that append() and done() add. Those two only write
 * and set the dirty flag: flushing is left to sync(), to whoever calls take_dirty(), or to the
 * destructor. Nothing here locks, so callers on several threads must take turns.
 */
#include "tools/mqtt/alarm_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include "tools/common/json_text.h"

namespace mqtt {

namespace {

std::string line_of(const Json::Value& v) { return tools::compact_json(v) + "\n"; }

// write() may take only part of the text, hence the loop; a call broken by a signal is repeated
// from the same offset. On false, part of the text may already be in the file.
bool write_all(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

AlarmJournal::~AlarmJournal() {
  if (fd_ >= 0) {
    if (dirty_) ::fdatasync(fd_);
    ::close(fd_);
  }
}

namespace {

// The file's lines one at a time, each at most AlarmJournal::kMaxLine bytes: a longer one is read
// past in blocks, never held whole. False at the end; `whole` false for a line too long or cut
// short by the end of the file.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  bool next(std::string& line, bool& whole) {
    line.clear();
    whole = true;
    while (true) {
      // block_ and at_ outlive the call, so a block holding several lines serves them one by one
      // before the next read().
      const size_t nl = block_.find('\n', at_);
      if (nl != std::string::npos) {
        if (whole) line.append(block_, at_, nl - at_);
        at_ = nl + 1;
        if (line.size() > AlarmJournal::kMaxLine) whole = false;
        if (!whole) line.clear();
        return true;
      }
      // No newline in the rest of the block: the line goes on in the next one. It can grow to
      // kMaxLine plus one block before the test below drops it.
      if (whole) line.append(block_, at_, std::string::npos);
      if (line.size() > AlarmJournal::kMaxLine) {
        whole = false;
        line.clear();
      }
      block_.resize(64 * 1024);
      at_ = 0;
      ssize_t n;
      do n = ::read(fd_, &block_[0], block_.size());
      while (n < 0 && errno == EINTR);
      block_.resize(n > 0 ? static_cast<size_t>(n) : 0);
      if (n <= 0) {
        // The end: a last line without its newline was cut short by a crash.
        const bool any = !line.empty() || !whole;
        whole = false;
        line.clear();
        return any;
      }
    }
  }

 private:
  int fd_;
  std::string block_;
  size_t at_ = 0;
};

// Leaves `serial` untouched on false. The upper bound also keeps the `serial + 1` in open() from
// overflowing.
bool serial_of(const Json::Value& v, uint64_t& serial) {
  if (!v.isUInt64() || v.asUInt64() > AlarmJournal::kMaxSerial) return false;
  serial = v.asUInt64();
  return true;
}

}  // namespace

bool AlarmJournal::open(const std::string& path,
                        const std::function<bool(const std::string&)>& own_topic,
                        std::string& error) {
  path_ = path;
  std::map<uint64_t, Entry> entries;
  const int in = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0 && errno != ENOENT) {
    error = "cannot read the MQTT journal " + path + ": " + std::strerror(errno);
    return false;
  }
  if (in >= 0) {
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(in);
      error = "the MQTT journal " + path + " is not a regular file";
      return false;
    }
    LineReader lines(in);
    std::string line;
    bool whole = false;
    while (lines.next(line, whole)) {
      Json::Value v;
      std::string why;
      uint64_t serial = 0;
      if (!whole || !tools::parse_json_bounded(line, tools::JsonBounds{kMaxLine, 2}, v, why) ||
          !v.isObject()) {
        ++skipped_;
      } else if (v.isMember("next") && serial_of(v["next"], serial)) {
        // Only ever raised: a "next" of 10 followed by an entry with serial 12 leaves next_ at 13.
        next_ = std::max(next_, serial);
      } else if (v.isMember("done") && serial_of(v["done"], serial)) {
        entries.erase(serial);
      } else if (serial_of(v["serial"], serial) && v["topic"].isString() &&
                 v["payload"].isString()) {
        // Raised before the topic is looked at, so that the serial of a dropped entry is not given
        // out again.
        next_ = std::max(next_, serial + 1);
        if (own_topic(v["topic"].asString()))
          entries[serial] = Entry{serial, v["topic"].asString(), v["payload"].asString()};
        else
          ++foreign_;
      } else {
        ++skipped_;
      }
    }
    ::close(in);
  }
  // The map runs in ascending serial order, which gives waiting_ its order whatever the order of
  // the lines.
  for (auto& e : entries) waiting_.push_back(std::move(e.second));
  outstanding_ = waiting_.size();
  // Written again whole: what was done goes, and a line cut short is left behind.
  const std::string fresh = path + ".new";
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot write the MQTT journal " + fresh + ": " + std::strerror(errno);
    return false;
  }
  // Written even when no entry is left; otherwise the numbering would start again at 1 after a
  // restart.
  std::string text = line_of([&] {
    Json::Value v;
    v["next"] = Json::UInt64(next_);
    return v;
  }());
  for (const Entry& e : waiting_) {
    Json::Value v;
    v["serial"] = Json::UInt64(e.serial);
    v["topic"] = e.topic;
    v["payload"] = e.payload;
    text += line_of(v);
  }
  // The order matters: the new content is on the disk before the rename replaces the old file, so
  // a failure up to there leaves the old journal as it was.
  if (!write_all(fd, text) || ::fsync(fd) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
    error = "cannot write the MQTT journal " + path + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(fresh.c_str());
    return false;
  }
  // The descriptor follows the file through the rename and stands at its end, ready for append().
  fd_ = fd;
  lines_ = waiting_.size() + 1;
  return true;
}

bool AlarmJournal::append(uint64_t serial, const std::string& topic, const std::string& payload) {
  next_ = std::max(next_, serial + 1);
  // Counted even if the write fails, because done() will count the entry down all the same.
  ++outstanding_;
  if (fd_ < 0) return false;
  Json::Value v;
  v["serial"] = Json::UInt64(serial);
  v["topic"] = topic;
  v["payload"] = payload;
  dirty_ = true;
  ++lines_;
  return write_all(fd_, line_of(v));
}

void AlarmJournal::done(uint64_t serial) {
  if (outstanding_ > 0) --outstanding_;
  if (fd_ < 0) return;
  // Small files are left to grow, which spares a rewrite at each acknowledgement. Starting from
  // one line, with every entry done before the next comes, the 33rd done() finds 66 lines and
  // rewrites.
  if (outstanding_ == 0 && lines_ > 64) {
    rewrite_empty();
    return;
  }
  Json::Value v;
  v["done"] = Json::UInt64(serial);
  dirty_ = true;
  ++lines_;
  write_all(fd_, line_of(v));
}

void AlarmJournal::rewrite_empty() {
  // Nothing waits: the file shrinks to the next serial alone.
  Json::Value v;
  v["next"] = Json::UInt64(next_);
  // ftruncate() does not move the file offset: without the lseek() the line would land at the old
  // position, behind a gap of zero bytes.
  if (::ftruncate(fd_, 0) == 0 && ::lseek(fd_, 0, SEEK_SET) == 0 && write_all(fd_, line_of(v))) {
    lines_ = 1;
    dirty_ = true;
  }
}

int AlarmJournal::take_dirty() {
  if (fd_ < 0 || !dirty_) return -1;
  // Cleared before the caller flushes, so that an append made during the flush marks the journal
  // dirty again.
  dirty_ = false;
  return fd_;
}

void AlarmJournal::sync() {
  if (fd_ >= 0 && dirty_) ::fdatasync(fd_);
  dirty_ = false;
}

}  // namespace mqtt
