/*
 * Stores fixed-size records back to back, so a record's place is its index times the record size
 * and no index or header is needed. Reader takes its record count from the size at opening, and
 * both sequential and indexed reads go through read_record; read_file is a loop over that. Writer
 * must be opened before it appends; each append then passes through sync, which decides whether
 * the disk is flushed now or later.
 */
#include "tools/history/history_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "tools/common/files.h"

namespace history {

bool read_file(const std::string& path, Contents& contents, std::string& error) {
  Reader reader;
  if (!reader.open(path, error)) return false;
  // Filled apart from the caller's object, so a failure halfway leaves `contents` as it was.
  Contents read;
  read.records.reserve(static_cast<size_t>(reader.records()));
  Record record;
  while (reader.next(record, error)) read.records.push_back(record);
  // next() returns false both at the end and on a failure; only the error text, cleared at each
  // read, tells them apart.
  if (!error.empty()) return false;
  read.torn_bytes = reader.torn_bytes();
  contents = std::move(read);
  return true;
}

Reader::~Reader() {
  if (fd_ >= 0) close(fd_);
}

bool Reader::open(const std::string& path, std::string& error, const std::string& what) {
  long long size = 0;
  const int fd = tools::open_regular_file(path, what, size, error);
  if (fd < 0) return false;
  // The old descriptor is closed only once the new file is open, so a failed open leaves the
  // reader on its previous file.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  path_ = path;
  // With 839-byte records, a file of 2000 bytes has 2 whole records and 322 torn bytes.
  records_ = size / velmora::kRecordSize;
  torn_bytes_ = size % velmora::kRecordSize;
  next_ = 0;
  return true;
}

bool Reader::read_record(long long index, Record& record, std::string& error) {
  // An index out of range, or a reader with no open file, returns false with an empty error.
  error.clear();
  if (fd_ < 0 || index < 0 || index >= records_) return false;
  record.resize(static_cast<size_t>(velmora::kRecordSize));
  size_t done = 0;
  const off_t at = static_cast<off_t>(index) * velmora::kRecordSize;
  while (done < record.size()) {
    // pread leaves the file position alone and next_ is not touched, so indexed reads can be mixed
    // with next(). A short read continues from where it stopped.
    const ssize_t n = pread(fd_, record.data() + done, record.size() - done,
                            at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot read " + path_ + ": " +
              (n < 0 ? std::strerror(errno) : "it became shorter while being read");
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Reader::next(Record& record, std::string& error) {
  // The cursor moves only after success, so a record that failed is tried again by the following
  // call.
  if (!read_record(next_, record, error)) return false;
  ++next_;
  return true;
}

Contents split_records(const uint8_t* bytes, size_t size) {
  Contents contents;
  const size_t record = static_cast<size_t>(velmora::kRecordSize);
  // A null pointer yields no records, and the whole `size` is then reported as torn.
  const size_t whole = bytes == nullptr ? 0 : size / record;
  contents.records.reserve(whole);
  for (size_t i = 0; i < whole; ++i)
    contents.records.emplace_back(bytes + i * record, bytes + (i + 1) * record);
  contents.torn_bytes = static_cast<long long>(size - whole * record);
  return contents;
}

Writer::~Writer() {
  if (fd_ < 0) return;
  std::string ignored;
  // A destructor has no way to report a failed flush; a caller that must know calls sync(true,
  // ...) before this.
  sync(true, ignored);
  close(fd_);
}

bool Writer::open(const std::string& path, std::string& error, bool no_follow) {
  struct stat st {};
  const auto refuse_special = [&] {
    if (S_ISDIR(st.st_mode)) error = "history file " + path + " is a directory; give a file";
    else error = "history file " + path + " is not a regular file (a FIFO, a device or a socket); "
                 "give a file";
  };
  const auto refuse_link = [&] {
    error = "history day file " + path + " is a symlink; it is not written through: remove it";
  };
  // A FIFO or device is refused before it is opened: opening a FIFO for writing waits for a
  // reader. O_NONBLOCK covers one put there in between.
  if ((no_follow ? lstat(path.c_str(), &st) : stat(path.c_str(), &st)) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISLNK(st.st_mode)) refuse_link();
    else refuse_special();
    return false;
  }
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK |
                            (no_follow ? O_NOFOLLOW : 0),
                        0644);
  if (fd < 0) {
    // O_NOFOLLOW makes the open fail with ELOOP if a symlink appeared after the check above.
    if (no_follow && errno == ELOOP) refuse_link();
    else error = "cannot open history file " + path + ": " + std::strerror(errno);
    return false;
  }
  // Checks the file actually opened, since the path may have changed since the first look.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    refuse_special();
    close(fd);
    return false;
  }
  if (st.st_size % velmora::kRecordSize != 0) {
    error = "history file " + path + " ends in a torn record (" +
            std::to_string(st.st_size % velmora::kRecordSize) +
            " bytes past the last whole record); decode it and move it aside, or pick another file";
    close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  return true;
}

bool Writer::append(const void* record, int length, std::string& error) {
  // The length must match exactly: one odd-sized record would shift every later one off its
  // boundary.
  if (fd_ < 0 || record == nullptr || length != velmora::kRecordSize) {
    error = "history record of " + std::to_string(length) + " bytes refused";
    return false;
  }
  // Remembers the end so that a partial write can be cut off again.
  const off_t before = lseek(fd_, 0, SEEK_END);
  const auto* p = static_cast<const uint8_t*>(record);
  size_t left = static_cast<size_t>(length);
  while (left > 0) {
    const ssize_t n = write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot append to history file " + path_ + ": " +
              std::strerror(n < 0 ? errno : ENOSPC);
      if (before >= 0 && ftruncate(fd_, before) != 0) error += " (and the torn record remains)";
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  dirty_ = true;
  ++written_;
  // A false from here means the flush failed, not the write: the record is already in the file and
  // counted, so appending it again would duplicate it.
  return sync(false, error);
}

bool Writer::sync(bool now, std::string& error) {
  if (fd_ < 0 || !dirty_) return true;
  const auto at = std::chrono::steady_clock::now();
  if (!now && at - synced_at_ < kSyncPeriod) return true;
  // The time is set before the flush, so a failing disk is also tried at most once per period
  // unless `now` is given. dirty_ stays true after a failure, which keeps the data due for the
  // next attempt.
  synced_at_ = at;
  ++syncs_;
  if (fdatasync(fd_) != 0) {
    error = "cannot flush history file " + path_ + ": " + std::strerror(errno);
    return false;
  }
  dirty_ = false;
  return true;
}

}  // namespace history
