/*
 * Decides whether a descriptor leads to the systemd journal and gives a stderr line a syslog
 * priority from its wording. journal_line keeps a line that already has a prefix, otherwise asks
 * line_priority and drops per-cycle lines unless told to keep them. The priority rests on phrases
 * such as "fell behind", so rewording a message where it is printed can change its priority here.
 */
#include "tools/console/journal_lines.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace console {

namespace {

// Atomic, so that it can be set while other threads read it.
std::atomic<bool> g_verbose{false};

// at may equal the length of text but not exceed it, as compare would throw.
bool starts_with(const std::string& text, const char* part, size_t at = 0) {
  return text.compare(at, std::char_traits<char>::length(part), part) == 0;
}

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// "cycle N: ..." with or without "unit NAME " before it: one unit's cycle summary.
bool is_cycle_summary(const std::string& line) {
  size_t at = 0;
  // In "unit A1 cycle 12: ..." the space after the name is at 7, so the test for "cycle " begins
  // at 8; the name must hold no space.
  if (starts_with(line, "unit ")) {
    at = line.find(' ', 5);
    if (at == std::string::npos) return false;
    ++at;
  }
  if (!starts_with(line, "cycle ", at)) return false;
  at += 6;
  const size_t digits = at;
  while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
  return at > digits && starts_with(line, ": ", at);
}

bool has_prefix(const std::string& line) {
  return line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>';
}

}  // namespace

bool is_journal_stream(int fd) {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char rest = 0;
  // The third conversion succeeds only when something follows the inode, so exactly 2 means
  // DEVICE:INODE and nothing more.
  if (std::sscanf(value, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

bool stderr_to_journal() {
  static const bool journal = is_journal_stream(2);
  return journal;
}

void set_journal_verbose(bool verbose) { g_verbose = verbose; }
bool journal_verbose() { return g_verbose; }

std::string journal_prefix(int priority) {
  if (!stderr_to_journal()) return "";
  return "<" + std::to_string(priority) + ">";
}

int line_priority(const std::string& line) {
  // The first match wins, so the order counts: a line with "reload" and "refused" must meet the
  // warning test before the notice test, which takes "reload" alone.
  if (is_cycle_summary(line)) return kDebug;
  // Faults: a unit stopped by its history, an output that threw, a line that no longer moves.
  if (has(line, " stops: ") || has(line, "an output failed") || has(line, "made no progress") ||
      has(line, "cannot "))
    return kError;
  // A reload refused keeps the running site: a warning, not an error.
  if (has(line, "warning: ") || (has(line, "reload") && has(line, "refused")) ||
      (starts_with(line, "line ") && (has(line, " lost (") || has(line, " not back yet"))) ||
      has(line, "gave no document") || has(line, "fell behind") || has(line, "trying again") ||
      has(line, "backlog of alarm events is full"))
    return kWarning;
  if (has(line, " is offline after ") || has(line, " is online again") ||
      has(line, " alarm raised: ") || starts_with(line, "alarm raised: ") ||
      has(line, " alarm cleared: ") || starts_with(line, "alarm cleared: ") ||
      (starts_with(line, "unit ") && has(line, " control ")) || has(line, "reload") ||
      (starts_with(line, "line ") && has(line, " reopened")) || line == "velmora-host: stopped" ||
      starts_with(line, "velmora-host: mqtt: connected"))
    return kNotice;
  return kInfo;
}

std::string journal_line(const std::string& line, bool verbose) {
  if (has_prefix(line)) return line;
  const int priority = line_priority(line);
  if (priority == kDebug && !verbose) return "";
  return "<" + std::to_string(priority) + ">" + line;
}

}  // namespace console
