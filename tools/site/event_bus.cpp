#include "tools/site/event_bus.h"

#include <algorithm>
#include <exception>
#include <iostream>

namespace site {

EventBus::~EventBus() { stop(); }

void EventBus::add(std::shared_ptr<Output> output, size_t capacity) {
  auto s = std::make_unique<Subscriber>();
  s->output = std::move(output);
  s->capacity = std::max<size_t>(capacity, 1);
  subscribers_.push_back(std::move(s));
}

void EventBus::start() {
  if (started_) return;
  started_ = true;
  for (auto& s : subscribers_) {
    Subscriber* raw = s.get();
    raw->thread = std::thread([raw] { run(*raw); });
  }
}

thread_local EventBus::Held EventBus::held_;

bool EventBus::offer(Subscriber& s, const std::shared_ptr<const UnitEvent>& event) {
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stopping) return false;
    if (s.queue.size() >= s.capacity) {
      const auto oldest = std::find_if(s.queue.begin(), s.queue.end(),
                                       [](const auto& e) { return e->droppable(); });
      if (oldest != s.queue.end()) {
        s.queue.erase(oldest);
        ++s.dropped_untold;
        ++s.dropped_total;
      } else if (event->droppable()) {
        // Nothing older may go: the new document is the one to lose.
        ++s.dropped_untold;
        ++s.dropped_total;
        return false;
      }
      // Else the queue holds only alarms, control results and online/offline changes, none of
      // which may be lost: it grows past its capacity. Such events come a few per cycle at most,
      // so only an output that has stopped altogether lets it grow for long.
    }
    s.queue.push_back(event);
  }
  return true;
}

void EventBus::publish(UnitEvent event) {
  const auto shared = std::make_shared<const UnitEvent>(std::move(event));
  const bool holding = held_.depth > 0 && held_.bus == this;
  for (auto& s : subscribers_) {
    if (!offer(*s, shared)) continue;
    if (!holding) {
      s->wake.notify_one();
    } else if (std::find(held_.to_wake.begin(), held_.to_wake.end(), s.get()) ==
               held_.to_wake.end()) {
      held_.to_wake.push_back(s.get());
    }
  }
}

void EventBus::hold() {
  if (held_.depth > 0 && held_.bus != this) return;  // another bus's hold: this one wakes at once
  held_.bus = this;
  ++held_.depth;
}

void EventBus::release() {
  if (held_.bus != this || held_.depth == 0 || --held_.depth > 0) return;
  for (Subscriber* s : held_.to_wake) s->wake.notify_one();
  held_.to_wake.clear();
  held_.bus = nullptr;
}

void EventBus::run(Subscriber& s) {
  for (;;) {
    std::shared_ptr<const UnitEvent> event;
    long dropped = 0;
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      s.wake.wait(lock, [&] { return s.stopping || !s.queue.empty() || s.dropped_untold > 0; });
      dropped = s.dropped_untold;
      s.dropped_untold = 0;
      if (!s.queue.empty()) {
        event = std::move(s.queue.front());
        s.queue.pop_front();
      } else if (dropped == 0) {
        s.idle.notify_all();
        return;  // stopping, and everything handed over
      }
      s.busy = true;
    }
    // An output that throws loses that one event, not its thread.
    try {
      if (dropped > 0) s.output->dropped(dropped);
      if (event) s.output->handle(*event);
    } catch (const std::exception& e) {
      std::cerr << "velmora-host: an output failed on an event: " << e.what() << std::endl;
    }
    event.reset();
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.busy = false;
    }
    s.idle.notify_all();
  }
}

void EventBus::wait_idle() {
  for (auto& s : subscribers_) {
    std::unique_lock<std::mutex> lock(s->mutex);
    s->idle.wait(lock, [&] { return (s->queue.empty() && !s->busy) || !s->thread.joinable(); });
  }
}

void EventBus::stop() {
  for (auto& s : subscribers_) {
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->stopping = true;
    }
    s->wake.notify_one();
  }
  for (auto& s : subscribers_)
    if (s->thread.joinable()) s->thread.join();
}

long EventBus::dropped(size_t output) const {
  if (output >= subscribers_.size()) return 0;
  std::lock_guard<std::mutex> lock(subscribers_[output]->mutex);
  return subscribers_[output]->dropped_total;
}

std::vector<EventBus::QueueState> EventBus::queues() const {
  std::vector<QueueState> all;
  all.reserve(subscribers_.size());
  for (const auto& s : subscribers_) {
    std::lock_guard<std::mutex> lock(s->mutex);
    all.push_back({s->output.get(), s->queue.size(), s->capacity, s->dropped_total});
  }
  return all;
}

}  // namespace site
