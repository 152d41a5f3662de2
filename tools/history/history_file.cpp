#include "tools/history/history_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace history {

bool read_file(const std::string& path, Contents& contents, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  contents = split_records(bytes.data(), bytes.size());
  return true;
}

Contents split_records(const uint8_t* bytes, size_t size) {
  Contents contents;
  const size_t record = static_cast<size_t>(velmora::kRecordSize);
  const size_t whole = bytes == nullptr ? 0 : size / record;
  contents.records.reserve(whole);
  for (size_t i = 0; i < whole; ++i)
    contents.records.emplace_back(bytes + i * record, bytes + (i + 1) * record);
  contents.torn_bytes = static_cast<long long>(size - whole * record);
  return contents;
}

Writer::~Writer() {
  if (fd_ >= 0) close(fd_);
}

bool Writer::open(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot open history file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "history file " + path + " is not a regular file";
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
  if (fd_ < 0 || record == nullptr || length != velmora::kRecordSize) {
    error = "history record of " + std::to_string(length) + " bytes refused";
    return false;
  }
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
  if (fdatasync(fd_) != 0) {
    error = "cannot flush history file " + path_ + ": " + std::strerror(errno);
    return false;
  }
  ++written_;
  return true;
}

}  // namespace history
