#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tools/site/unit_event.h"

namespace test_support {

// An output that keeps every event it is handed, in order, for the test to look at and to wait
// on; safe to read from the test's thread while the site's outputs hand it events.
class EventRecorder : public site::Output {
 public:
  using Kind = site::UnitEvent::Kind;
  using Events = std::vector<site::UnitEvent>;

  void handle(const site::UnitEvent& event) override;
  void dropped(long count) override;

  Events events() const;
  Events of(Kind kind) const;
  // A unit's events, its link tables left out (they come on a clock of their own).
  Events of(const std::string& unit) const;
  Events of(const std::string& unit, Kind kind) const;
  std::vector<Kind> kinds(const std::string& unit) const;
  // How many events the site's queue dropped before this output saw them.
  long told_dropped() const;

  // Waits until `done` holds for the events so far (seconds: a guard against a hang only).
  // `done` runs under the recorder's lock: it reads its argument, never the recorder.
  bool wait(const std::function<bool(const Events&)>& done, double seconds = 30) const;
  // Until `unit` has sent `count` events of `kind`.
  bool wait_count(const std::string& unit, Kind kind, size_t count, double seconds = 30) const;
  // Until `unit` has sent an event of `kind`.
  bool wait_for(const std::string& unit, Kind kind, double seconds = 30) const {
    return wait_count(unit, kind, 1, seconds);
  }
  // Until `unit` has completed `cycles` cycles since its last event of kind `after` (or its
  // start when it had none).
  bool wait_cycles(const std::string& unit, long cycles, Kind after = Kind::control_result,
                   double seconds = 30) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Events events_;
  long dropped_ = 0;
};

}  // namespace test_support
