#include "tools/alarm_log/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace alarm_log {

namespace {

// Reads at most the last `cap` bytes of a regular file; a missing file is empty. When the start
// was cut, the partial first line goes too.
bool read_tail(const std::string& path, size_t cap, std::string& text, std::string& error) {
  text.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    error = "cannot open alarm log " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "alarm log " + path + " is not a regular file";
    ::close(fd);
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  const size_t from = size > cap ? size - cap : 0;
  text.resize(size - from);
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, &text[got], text.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  if (from > 0) {
    const size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return true;
}

}  // namespace

std::vector<Event> read_events(const std::string& text, size_t* skipped) {
  std::vector<Event> events;
  const Lines lines = split_lines(text);
  size_t bad = lines.torn_bytes > 0 ? 1 : 0;
  for (const std::string& line : lines.whole) {
    Event e;
    if (parse_event_line(line, e))
      events.push_back(std::move(e));
    else
      ++bad;
  }
  if (skipped != nullptr) *skipped = bad;
  return events;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool LogFile::open(const std::string& path, FileBounds bounds, std::vector<Event>& events,
                   std::string& error, size_t* unreadable) {
  path_ = path;
  bounds_ = bounds;
  events.clear();
  // Past the bound only if the files were written with a larger one: their newest lines count.
  std::string older, current;
  if (!read_tail(path + ".1", bounds.max_bytes, older, error) ||
      !read_tail(path, bounds.max_bytes, current, error))
    return false;
  size_t bad_older = 0, bad_current = 0;
  events = read_events(older, &bad_older);
  const std::vector<Event> now = read_events(current, &bad_current);
  events.insert(events.end(), now.begin(), now.end());
  // PATH's torn last line is a power cut's, not a bad line: it is cut off below.
  if (unreadable != nullptr)
    *unreadable = bad_older + bad_current - (split_lines(current).torn_bytes > 0 ? 1 : 0);

  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    error = "cannot write alarm log " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    error = "cannot read alarm log " + path + ": " + std::strerror(errno);
    return false;
  }
  size_ = static_cast<size_t>(st.st_size);
  // A line cut short by a power cut: gone, so the next one is not glued to it.
  const size_t torn = split_lines(current).torn_bytes;
  if (torn > 0 && torn <= size_) {
    if (::ftruncate(fd_, static_cast<off_t>(size_ - torn)) != 0) {
      error = "cannot cut the torn line off alarm log " + path + ": " + std::strerror(errno);
      return false;
    }
    size_ -= torn;
  }
  first_ms_ = now.empty() ? -1 : now.front().time_ms;
  return true;
}

bool LogFile::write_line(const std::string& line, std::string& error) {
  const ssize_t n = ::write(fd_, line.data(), line.size());
  if (n == static_cast<ssize_t>(line.size())) {
    size_ += line.size();
    return true;
  }
  error = "cannot append to alarm log " + path_ + ": " +
          (n < 0 ? std::strerror(errno) : "the disk took only part of a line");
  // Taken back: the file never keeps a part of a line.
  if (n > 0 && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0)
    error += "; the part written could not be taken back";
  return false;
}

bool LogFile::rotate(std::string& error) {
  if (::rename(path_.c_str(), (path_ + ".1").c_str()) != 0) {
    error = "cannot rotate alarm log " + path_ + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd_);
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  size_ = 0;
  first_ms_ = -1;
  if (fd_ < 0) {
    error = "cannot write alarm log " + path_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool LogFile::append(const Event& event, const std::vector<Event>& standing, int64_t now_ms,
                     std::string& error) {
  if (fd_ < 0) {
    error = "alarm log " + path_ + " is not open";
    return false;
  }
  const std::string line = event_line(event);
  const size_t half = bounds_.max_bytes / 2;
  const bool full = size_ + line.size() > half;
  const bool old = first_ms_ >= 0 && now_ms - first_ms_ > bounds_.max_age_ms / 2;
  if (size_ > 0 && (full || old)) {
    if (!rotate(error)) return false;
    for (const Event& s : standing) {
      const std::string l = event_line(s);
      // Beginnings that alone would fill the file are left to PATH.1.
      if (size_ + l.size() + line.size() > half) break;
      if (!write_line(l, error)) return false;
      if (first_ms_ < 0) first_ms_ = now_ms;
    }
  }
  if (!write_line(line, error)) return false;
  if (first_ms_ < 0) first_ms_ = now_ms;
  return true;
}

}  // namespace alarm_log
