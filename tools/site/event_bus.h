#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/site/unit_event.h"

namespace site {

// Hands every unit event to every output, each output on its own thread behind its own bounded
// queue, so that a slow output (a stalled broker, a full pipe) never holds up a line.
class EventBus {
 public:
  EventBus() = default;
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Before start(): an output whose queue holds `capacity` events (at least 1).
  void add(std::shared_ptr<Output> output, size_t capacity);
  void start();
  // Never waits for an output. Where a queue is full, the oldest document or link table in it
  // makes room (the next one supersedes it), and the output is told how many it lost.
  void publish(UnitEvent event);
  // Waits until every output has handled every event published so far.
  void wait_idle();
  // Every queued event is handed over, then the outputs' threads end. Idempotent.
  void stop();

  // Events an output lost so far, by the order outputs were added.
  long dropped(size_t output) const;

  // One output's queue as it stands: for the metrics, read from any thread.
  struct QueueState {
    const Output* output = nullptr;
    size_t depth = 0;
    size_t capacity = 0;
    long dropped = 0;
  };
  std::vector<QueueState> queues() const;

 private:
  struct Subscriber {
    std::shared_ptr<Output> output;
    size_t capacity = 1;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<const UnitEvent>> queue;
    long dropped_untold = 0;
    long dropped_total = 0;
    bool stopping = false;
    bool busy = false;  // an event taken from the queue is being handled
    std::condition_variable idle;
    std::thread thread;
  };
  static void offer(Subscriber& s, const std::shared_ptr<const UnitEvent>& event);
  static void run(Subscriber& s);

  std::vector<std::unique_ptr<Subscriber>> subscribers_;
  bool started_ = false;
};

}  // namespace site
