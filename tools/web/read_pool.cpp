#include "tools/web/read_pool.h"

#include <boost/asio/post.hpp>

namespace web {

ReadPool::ReadPool(size_t threads, size_t max_downloads, size_t max_reads)
    : max_{max_downloads, max_reads}, pool_(threads) {}

ReadPool::~ReadPool() { stop(); }

bool ReadPool::run(Kind kind, std::function<void()> work) {
  if (stopped_) return false;
  std::atomic<size_t>& taken = taken_[static_cast<int>(kind)];
  const size_t max = max_[static_cast<int>(kind)];
  size_t now = taken.load();
  do {
    if (now >= max) return false;
  } while (!taken.compare_exchange_weak(now, now + 1));
  // The place is given back when the work ends, or when it is dropped unrun by a stop.
  struct Place {
    explicit Place(std::atomic<size_t>& t) : taken(t) {}
    ~Place() { --taken; }
    std::atomic<size_t>& taken;
  };
  auto place = std::make_shared<Place>(taken);
  boost::asio::post(pool_, [work = std::move(work), place] { work(); });
  return true;
}

void ReadPool::stop() {
  if (stopped_.exchange(true)) return;
  pool_.stop();
  pool_.join();
}

}  // namespace web
