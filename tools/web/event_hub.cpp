/*
 * Numbers the messages in sequence under one mutex: publishers append ready-framed text, each
 * reader copies from its own position, and close() wakes those still waiting.
 */
#include "tools/web/event_hub.h"

namespace web {

void EventHub::publish(const std::string& name, const std::string& json) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ring_.push_back("event: " + name + "\ndata: " + json + "\n\n");
    // With capacity 2, a third message drops number 0 and first_ becomes 1, so first_ +
    // ring_.size() still gives the next number, 3.
    while (ring_.size() > capacity_) {
      ring_.pop_front();
      ++first_;
    }
  }
  changed_.notify_all();
}

uint64_t EventHub::position() {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_ + ring_.size();
}

bool EventHub::next(uint64_t& position, std::string& out, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, wait, [&] { return closed_ || position < first_ + ring_.size(); });
  if (closed_) return false;
  if (position < first_) {
    out += "event: resync\ndata: {}\n\n";
    position = first_;
  }
  for (; position < first_ + ring_.size(); ++position) out += ring_[position - first_];
  // A wait that timed out also ends here, with nothing appended.
  return true;
}

void EventHub::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool EventHub::closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

}  // namespace web
