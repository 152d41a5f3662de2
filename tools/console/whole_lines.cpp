#include "tools/console/whole_lines.h"

#include <unistd.h>

#include <cerrno>

#include "tools/console/journal_lines.h"

namespace console {

WholeLines::WholeLines(int fd) : fd_(fd), journal_(fd == 2 && stderr_to_journal()) {}

namespace {

// The complete lines of `text` as the journal takes them.
std::string for_journal(const std::string& text, size_t length) {
  std::string out;
  const bool verbose = journal_verbose();
  for (size_t at = 0; at < length;) {
    const size_t end = text.find('\n', at);
    const std::string line = journal_line(text.substr(at, end - at), verbose);
    if (!line.empty()) out += line + "\n";
    at = end + 1;
  }
  return out;
}

}  // namespace

std::string& WholeLines::pending() {
  // Each thread's unfinished line, per buffer.
  thread_local std::map<const WholeLines*, std::string> lines;
  return lines[this];
}

bool WholeLines::emit_complete(std::string& text) {
  const size_t end = text.rfind('\n');
  if (end == std::string::npos) return true;
  const std::string journal = journal_ ? for_journal(text, end + 1) : std::string();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const char* p = journal_ ? journal.data() : text.data();
    size_t left = journal_ ? journal.size() : end + 1;
    while (left > 0) {
      const ssize_t n = write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A full disk or a reader gone: the text is dropped, and the stream says it failed, so
        // that a run whose output goes nowhere does not end as a success.
        failed_ = true;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  text.erase(0, end + 1);
  return !failed_;
}

int WholeLines::overflow(int c) {
  if (c == traits_type::eof()) return traits_type::not_eof(c);
  std::string& text = pending();
  text.push_back(static_cast<char>(c));
  if (c == '\n' && !emit_complete(text)) return traits_type::eof();
  return c;
}

std::streamsize WholeLines::xsputn(const char* s, std::streamsize n) {
  std::string& text = pending();
  text.append(s, static_cast<size_t>(n));
  if (text.find('\n', text.size() - static_cast<size_t>(n)) != std::string::npos &&
      !emit_complete(text))
    return 0;
  return n;
}

}  // namespace console
