#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/thread_pool.hpp>

// The live page's reads of files (history day files, the alarm log) on a small pool of threads
// of their own, so that a download reading a month of days never holds up the server's loop and
// its other clients. Each kind of read is bounded: past its bound a read is refused at once
// rather than queued behind the others.
namespace web {

class ReadPool {
 public:
  enum class Kind { download, read };  // a CSV download; any other read (trend, alarm list)
  // `threads` reading threads; at most `max_downloads` downloads and `max_reads` other reads
  // taken at once (running or waiting for a thread).
  ReadPool(size_t threads, size_t max_downloads, size_t max_reads);
  ~ReadPool();
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // Runs `work` on a reading thread. False, and `work` not run, when its kind is at its bound or
  // the pool is stopped.
  bool run(Kind kind, std::function<void()> work);
  // Waits for what runs to end and drops what waits; `run` refuses from then on.
  void stop();

 private:
  std::atomic<size_t> taken_[2] = {{0}, {0}};
  const size_t max_[2];
  std::atomic<bool> stopped_{false};
  // Last: its work, run or dropped, gives its place back to the counts above.
  boost::asio::thread_pool pool_;
};

}  // namespace web
