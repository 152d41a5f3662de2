#pragma once
#include <cstddef>
#include <string>

// Opening the files people name on the command line: only regular files are read, so that a
// FIFO, a device or a directory is refused with a reason instead of blocking or failing oddly.
namespace tools {

// The most a settings or scenario file (JSON) may hold.
constexpr long long kMaxJsonFileBytes = 16LL * 1024 * 1024;

// Opens `path` for reading if it is a regular file, without blocking on anything else. Returns
// the descriptor (close-on-exec) and its size, or -1 with a one-line reason that names the path,
// `what` introducing it ("settings file X cannot be read: REASON", "... is a directory", "... is
// not a regular file"); with no `what`, "cannot read X: REASON", and with a `what` that starts
// with "the ", "cannot read the TLS key X: REASON".
int open_regular_file(const std::string& path, const std::string& what, long long& size,
                      std::string& error);

// What a path given for an option must be.
enum class FileKind { regular, directory, character_device };

// Whether `path` is what its option expects, found without blocking: opened with O_NONBLOCK (a
// FIFO without a writer, a device without carrier) and checked with fstat on what was opened, so
// that nothing is read from a FIFO or waits on it. False with a one-line reason naming the path
// and `what` introduces ("the TLS key X is not a regular file ..."). `missing_ok`: a path that
// does not exist passes (it will be made).
bool check_file_kind(const std::string& path, const std::string& what, FileKind kind,
                     std::string& error, bool missing_ok = false);

// Reads a whole regular file of at most `max_bytes`. False with a one-line reason naming the path.
bool read_small_file(const std::string& path, const std::string& what, long long max_bytes,
                     std::string& text, std::string& error);

}  // namespace tools
