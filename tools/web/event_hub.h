#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

// Server-sent events for every page that listens: one bounded ring of recent messages, each
// client reading from its own position. A client that falls behind the ring is told to resync
// (it reloads the state from the API) instead of holding messages for it.
namespace web {

class EventHub {
 public:
  explicit EventHub(size_t capacity = 512) : capacity_(capacity) {}

  // Queues `event: NAME` with one line of JSON data.
  void publish(const std::string& name, const std::string& json);

  // The position a new client starts from: only messages after it.
  uint64_t position();

  // Appends to `out` what follows `position` (advancing it), waiting up to `wait` for the first
  // message. False once the hub is closed.
  bool next(uint64_t& position, std::string& out, std::chrono::milliseconds wait);

  void close();
  bool closed();

  // How many messages the ring keeps: what a page holds once it has run a while.
  size_t capacity() const { return capacity_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> ring_;
  uint64_t first_ = 0;  // sequence number of ring_.front()
  size_t capacity_;
  bool closed_ = false;
};

}  // namespace web
