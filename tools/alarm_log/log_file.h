#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/alarm_log/alarm_events.h"

// A unit's alarm log on disk: PATH, and PATH.1 the lines before the last rotation. Together they
// never hold more than `max_bytes`: PATH is rotated to PATH.1 (replacing the older one) before a
// line would take it past half of it, or once its first line is older than half the age limit.
// Rotation over trimming in place: a rename is atomic, so a power cut never leaves a file half
// rewritten, and lines are only ever appended.
namespace alarm_log {

struct FileBounds {
  size_t max_bytes = 512 * 1024;  // PATH and PATH.1 together
  int64_t max_age_ms = 31LL * 24 * 3600 * 1000;
};

class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Reads PATH.1 then PATH (events in file order into `events`), cuts a torn last line off PATH
  // so the next line starts on a line of its own, and opens PATH to append. False with a
  // one-line reason when it cannot be read or written. Whole lines that are not events
  // (garbage, too long, nested deep) are skipped and counted in `unreadable`.
  bool open(const std::string& path, FileBounds bounds, std::vector<Event>& events,
            std::string& error, size_t* unreadable = nullptr);
  // Appends the line whole; rotates first when the bound says so, and then starts the new file
  // with `standing` (the raised lines of the alarms that stand), so that each file tells their
  // beginning. A line that cannot be written whole is taken back. False with a reason.
  bool append(const Event& event, const std::vector<Event>& standing, int64_t now_ms,
              std::string& error);
  const std::string& path() const { return path_; }

 private:
  bool write_line(const std::string& line, std::string& error);
  bool rotate(std::string& error);

  std::string path_;
  FileBounds bounds_;
  int fd_ = -1;
  size_t size_ = 0;
  int64_t first_ms_ = -1;  // the time of PATH's first line, -1 when empty
};

// The events of a log file's text; torn or unreadable lines are skipped and counted.
std::vector<Event> read_events(const std::string& text, size_t* skipped = nullptr);

}  // namespace alarm_log
