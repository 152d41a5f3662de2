/*
 * Keeps a growing history of events behind one mutex and lets a test look at it or sleep until it
 * meets a condition. The site's side appends and wakes the waiters; the filters work on a copy of
 * the history, so they hold the lock only while copying. The waits go over the whole history each
 * time, so an event that came before the wait began counts as well.
 */
#include "tests/support/event_recorder.h"

#include <chrono>

namespace test_support {

// Wakes all waiters, since each may be waiting for a condition of its own.
void EventRecorder::handle(const site::UnitEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(event);
  changed_.notify_all();
}

void EventRecorder::dropped(long count) {
  std::lock_guard<std::mutex> lock(mutex_);
  dropped_ += count;
  changed_.notify_all();
}

EventRecorder::Events EventRecorder::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

EventRecorder::Events EventRecorder::of(Kind kind) const {
  Events out;
  for (const site::UnitEvent& e : events())
    if (e.kind == kind) out.push_back(e);
  return out;
}

EventRecorder::Events EventRecorder::of(const std::string& unit) const {
  Events out;
  for (const site::UnitEvent& e : events())
    if (e.unit == unit && e.kind != Kind::link_stats) out.push_back(e);
  return out;
}

EventRecorder::Events EventRecorder::of(const std::string& unit, Kind kind) const {
  Events out;
  for (const site::UnitEvent& e : events())
    if (e.unit == unit && e.kind == kind) out.push_back(e);
  return out;
}

std::vector<EventRecorder::Kind> EventRecorder::kinds(const std::string& unit) const {
  std::vector<Kind> out;
  for (const site::UnitEvent& e : of(unit)) out.push_back(e.kind);
  return out;
}

long EventRecorder::told_dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

// The condition is tested before the first sleep and again after each wake-up. On a timeout the
// result is what `done` says at that moment.
bool EventRecorder::wait(const std::function<bool(const Events&)>& done, double seconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                           [&] { return done(events_); });
}

// Satisfied by `count` or more, so extra events do no harm.
bool EventRecorder::wait_count(const std::string& unit, Kind kind, size_t count,
                               double seconds) const {
  return wait([&](const Events& events) {
    size_t n = 0;
    for (const site::UnitEvent& e : events) n += e.unit == unit && e.kind == kind;
    return n >= count;
  }, seconds);
}

// Recounts from the start at every wake-up and drops to zero at each `after` event. For cycle,
// cycle, control_result, cycle the count is 1, so a wait for 2 goes on. With cycle_completed as
// `after` it never gets past 1.
bool EventRecorder::wait_cycles(const std::string& unit, long cycles, Kind after,
                                double seconds) const {
  return wait([&](const Events& events) {
    long n = 0;
    for (const site::UnitEvent& e : events) {
      if (e.unit != unit) continue;
      if (e.kind == after) n = 0;
      if (e.kind == Kind::cycle_completed) ++n;
    }
    return n >= cycles;
  }, seconds);
}

}  // namespace test_support
