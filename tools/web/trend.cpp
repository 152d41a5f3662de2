#include "tools/web/trend.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/velmora_data.h"

namespace web {

std::vector<TrendPoint> thin(const std::deque<TrendPoint>& series, int points) {
  std::vector<TrendPoint> out;
  const size_t n = series.size();
  if (points < 1) return out;
  if (n <= static_cast<size_t>(points)) return {series.begin(), series.end()};
  const size_t runs = points >= 2 ? static_cast<size_t>(points) / 2 : 1;
  out.reserve(2 * runs);
  for (size_t r = 0; r < runs; ++r) {
    const size_t begin = r * n / runs;
    const size_t end = (r + 1) * n / runs;
    size_t lo = begin;
    size_t hi = begin;
    for (size_t i = begin; i < end; ++i) {
      if (series[i].second < series[lo].second) lo = i;
      if (series[i].second > series[hi].second) hi = i;
    }
    if (points == 1) {
      out.push_back(series[lo]);
    } else if (lo == hi) {
      // A flat run: its ends, so that the chart still spans its time.
      out.push_back(series[begin]);
      if (end - 1 != begin) out.push_back(series[end - 1]);
    } else {
      out.push_back(series[std::min(lo, hi)]);
      out.push_back(series[std::max(lo, hi)]);
    }
  }
  return out;
}

bool read_history_tail(const std::string& path, size_t count,
                       std::vector<std::vector<uint8_t>>& records, std::string& error) {
  records.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    error = "cannot open history file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = "cannot read history file " + path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  const size_t size = velmora::kRecordSize;
  const size_t whole = static_cast<size_t>(st.st_size) / size;
  const size_t first = whole > count ? whole - count : 0;
  for (size_t i = first; i < whole; ++i) {
    std::vector<uint8_t> record(size);
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(fd, record.data() + got, size - got,
                                static_cast<off_t>(i * size + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != size) break;  // the file shrank under us: keep what was whole
    records.push_back(std::move(record));
  }
  ::close(fd);
  return true;
}

}  // namespace web
