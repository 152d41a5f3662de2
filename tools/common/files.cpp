/*
 * Opens and checks files by path, and turns each failure into a one-line message naming the path
 * and, where given, its role. Kind and size come from the opened descriptor rather than the path,
 * so they describe the very file that was opened. Both read_small_file and the regular-file branch
 * of check_file_kind rely on open_regular_file, which leaves the descriptor for its caller to
 * close.
 */
#include "tools/common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tools {

namespace {

std::string named(const std::string& what, const std::string& path) {
  return what.empty() ? path : what + " " + path;
}

std::string cannot_read(const std::string& what, const std::string& path) {
  // Copied before any other work, since building the message could change errno. For the same
  // reason callers come here before they close a descriptor.
  const std::string reason = std::strerror(errno);
  // "the TLS key" reads best after the verb; "settings file" names the subject.
  if (what.empty() || what.rfind("the ", 0) == 0)
    return "cannot read " + named(what, path) + ": " + reason;
  return what + " " + path + " cannot be read: " + reason;
}

// The limit in the words a person reads: "16 MiB", "4096 bytes".
std::string size_words(long long bytes) {
  constexpr long long kMiB = 1024 * 1024;
  // Only whole multiples are shortened: 2097152 gives "2 MiB", while 1572864 stays "1572864 bytes"
  // rather than being rounded.
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

const char* kind_words(FileKind kind) {
  switch (kind) {
    case FileKind::directory: return "a directory";
    case FileKind::character_device: return "a character device";
    case FileKind::regular: break;
  }
  return "a regular file";
}

}  // namespace

bool check_file_kind(const std::string& path, const std::string& what, FileKind kind,
                     std::string& error, bool missing_ok) {
  const std::string subject = named(what, path);
  struct stat seen {};
  // Only ENOENT passes here; any other failure goes on to the open below, which reports it. stat
  // follows links, so a link to nothing counts as missing.
  if (missing_ok && stat(path.c_str(), &seen) != 0 && errno == ENOENT) return true;
  if (kind == FileKind::regular) {
    long long size = 0;
    const int fd = open_regular_file(path, what, size, error);
    if (fd < 0) return false;
    close(fd);
    return true;
  }
  // A directory or a device: O_RDONLY opens both; O_NOCTTY keeps a terminal from becoming ours.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = cannot_read(what, path);
    return false;
  }
  struct stat st {};
  const bool stated = fstat(fd, &st) == 0;
  // close may overwrite errno, and cannot_read below must report the reason fstat failed.
  const int saved = errno;
  close(fd);
  errno = saved;
  if (!stated) {
    error = cannot_read(what, path);
    return false;
  }
  const bool fits = kind == FileKind::directory ? S_ISDIR(st.st_mode) : S_ISCHR(st.st_mode);
  if (fits) return true;
  error = subject + " is not " + kind_words(kind) + "; give " + kind_words(kind);
  return false;
}

// On success the caller owns the returned descriptor and must close it. On -1 nothing stays open,
// error is set and size is untouched.
int open_regular_file(const std::string& path, const std::string& what, long long& size,
                      std::string& error) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = cannot_read(what, path);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = cannot_read(what, path);
  } else if (S_ISDIR(st.st_mode)) {
    error = named(what, path) + " is a directory; give a file";
  } else if (!S_ISREG(st.st_mode)) {
    error = named(what, path) + " is not a regular file (a FIFO, a device or a socket); give a file";
  } else {
    // The flag was needed only for the open, so the caller gets a descriptor in ordinary blocking
    // mode.
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    size = static_cast<long long>(st.st_size);
    return fd;
  }
  close(fd);
  return -1;
}

bool read_small_file(const std::string& path, const std::string& what, long long max_bytes,
                     std::string& text, std::string& error) {
  long long size = 0;
  const int fd = open_regular_file(path, what, size, error);
  if (fd < 0) return false;
  const std::string too_big =
      named(what, path) + " is larger than " + size_words(max_bytes) + "; give a smaller file";
  // Checked before the reserve below, so an oversized file costs no memory.
  if (size > max_bytes) {
    close(fd);
    error = too_big;
    return false;
  }
  text.clear();
  text.reserve(static_cast<size_t>(size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came; trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = cannot_read(what, path);
      close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // With a limit of 100, a file of 90 bytes passes the first check but is refused here once 101
    // have been read. The text overshoots the limit by at most one buffer, and on this failure it
    // still holds what was read.
    if (static_cast<long long>(text.size()) > max_bytes) {  // it grew while being read
      close(fd);
      error = too_big;
      return false;
    }
  }
  close(fd);
  return true;
}

}  // namespace tools
