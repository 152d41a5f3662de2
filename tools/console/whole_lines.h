#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace console {

// A stream buffer that hands each thread's text to a file descriptor a whole line at a time, in
// one write: with several lines of units on their own threads, the plug-in's diagnostic lines
// (written in pieces through std::cout), the NDJSON documents and the notices never split one
// another mid-line. The bytes are unchanged; a line goes out at its newline. On stderr under
// systemd's journal each line goes out with its priority, the per-cycle lines only when asked
// (see journal_lines.h).
class WholeLines : public std::streambuf {
 public:
  explicit WholeLines(int fd);

 protected:
  int overflow(int c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  std::string& pending();
  // Writes the complete lines; false once a write has failed.
  bool emit_complete(std::string& text);

  int fd_;
  bool journal_;
  std::mutex mutex_;
  std::atomic<bool> failed_{false};
};

// Points a standard stream at a WholeLines buffer on `fd` for the life of this object.
class WholeLinesOn {
 public:
  WholeLinesOn(std::ostream& stream, int fd)
      : stream_(stream), buffer_(fd), old_(stream.rdbuf(&buffer_)) {}
  // A failed write stays known to the stream after it is pointed back (rdbuf clears the state).
  ~WholeLinesOn() {
    const std::ios_base::iostate state = stream_.rdstate();
    stream_.rdbuf(old_);
    stream_.setstate(state);
  }
  WholeLinesOn(const WholeLinesOn&) = delete;
  WholeLinesOn& operator=(const WholeLinesOn&) = delete;

 private:
  std::ostream& stream_;
  WholeLines buffer_;
  std::streambuf* old_;
};

}  // namespace console
