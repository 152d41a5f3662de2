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
  // From hold() to release() on one thread, what that thread publishes is queued without waking
  // the outputs; release() wakes each output that got something, once: a cycle's events reach an
  // output in one hand-off. Nested pairs count; never wait_idle() while holding.
  void hold();
  void release();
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
  // True when the event was queued and the output is to be woken.
  static bool offer(Subscriber& s, const std::shared_ptr<const UnitEvent>& event);
  static void run(Subscriber& s);

  std::vector<std::unique_ptr<Subscriber>> subscribers_;
  bool started_ = false;

  // This thread's hold: on which bus, how deep, and the outputs to wake at its end.
  struct Held {
    const EventBus* bus = nullptr;
    int depth = 0;
    std::vector<Subscriber*> to_wake;
  };
  static thread_local Held held_;
};

}  // namespace site
