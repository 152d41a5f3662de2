/*
 * Lets several threads write to one descriptor without mixing their lines. Characters collect in a
 * string of the calling thread's own; when a newline arrives, the text up to the last one is
 * written under the mutex and the rest waits.
 */
#include "tools/site/whole_lines.h"

#include <unistd.h>

#include <cerrno>

namespace site {

std::string& WholeLines::pending() {
  // Each thread's unfinished line, per buffer.
  thread_local std::map<const WholeLines*, std::string> lines;
  return lines[this];
}

void WholeLines::emit_complete(std::string& text) {
  const size_t end = text.rfind('\n');
  if (end == std::string::npos) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const char* p = text.data();
    // For "ab\ncd" end is 2, so three bytes go out and "cd" stays.
    size_t left = end + 1;
    while (left > 0) {
      const ssize_t n = write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the reader is gone: the text is dropped, as a closed pipe drops it
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  text.erase(0, end + 1);
}

int WholeLines::overflow(int c) {
  if (c == traits_type::eof()) return traits_type::not_eof(c);
  std::string& text = pending();
  text.push_back(static_cast<char>(c));
  if (c == '\n') emit_complete(text);
  return c;
}

std::streamsize WholeLines::xsputn(const char* s, std::streamsize n) {
  std::string& text = pending();
  text.append(s, static_cast<size_t>(n));
  // Searching the new characters is enough: earlier text was already cut after its last newline.
  if (text.find('\n', text.size() - static_cast<size_t>(n)) != std::string::npos)
    emit_complete(text);
  return n;
}

}  // namespace site
