/*
 * Builds the input the MQTT output's tests feed it and stands in for the site that runs commands.
 * The free functions fill unit events and a site description from a few arguments, with times
 * counted from one fixed base so that expected payloads can be written down. The gate keeps each
 * command submitted to it and answers from a preset outcome or refusal; the test's thread sets
 * these while the MQTT client's thread submits, so one mutex guards them all.
 */
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/site/unit_event.h"

// Synthetic unit events and a recording control gate for the MQTT output's tests.
namespace mqtt_test {

inline site::WallClock::time_point at(double seconds) {
  // A fixed day, so that times in the payloads are known.
  return site::WallClock::time_point(std::chrono::seconds(1714564800)) +
         std::chrono::duration_cast<site::WallClock::duration>(
             std::chrono::duration<double>(seconds));
}

inline site::UnitEvent cycle(const std::string& unit, long n, double time, std::string document) {
  site::UnitEvent e;
  e.kind = site::UnitEvent::Kind::cycle_completed;
  e.unit = unit;
  e.cycle = n;
  e.time = at(time);
  e.document = std::make_shared<const std::string>(std::move(document));
  return e;
}

inline site::UnitEvent alarm(const std::string& unit, bool raised, const std::string& id,
                             unsigned seq, double time) {
  site::UnitEvent e;
  e.kind = site::UnitEvent::Kind::alarm;
  e.unit = unit;
  e.time = at(time);
  e.raised = raised;
  e.alarm_id = id;
  e.alarm_name = "alarm " + id;
  e.seq = seq;
  return e;
}

// Pass at least 1 for requests: replies is one less, so requests = 4 gives 3 replies and 1 timeout
// in each block.
inline site::UnitEvent link(const std::string& unit, double time, long requests) {
  site::UnitEvent e;
  e.kind = site::UnitEvent::Kind::link_stats;
  e.unit = unit;
  e.time = at(time);
  auto rows = std::make_shared<std::vector<site::BlockStats>>();
  for (int i = 0; i < 13; ++i) {
    site::BlockStats b;
    b.name = "block " + std::to_string(i + 1);
    b.requests = requests;
    b.replies = requests - 1;
    b.timeouts = 1;
    // Only the thirteenth block (i == 12) gets -1, so one event carries both a negative and an
    // ordinary round-trip time.
    b.last_rtt_ms = i == 12 ? -1 : 12.5;
    rows->push_back(b);
  }
  e.link = rows;
  return e;
}

inline site::SiteInfo site_of(const std::string& name, const std::vector<std::string>& units) {
  site::SiteInfo s;
  s.name = name;
  for (const std::string& u : units) {
    site::UnitInfo info;
    info.name = u;
    info.line = "simulated line 1";
    s.units.push_back(info);
  }
  return s;
}

// Records the commands it is given and answers each at once with `outcome`.
class FakeGate : public site::ControlGate {
 public:
  // Set by the test while the MQTT client's thread submits: under the gate's lock.
  void answer_with(const site::ControlOutcome& outcome) {
    std::lock_guard<std::mutex> lock(mu_);
    outcome_ = outcome;
  }
  void refuse(bool refuse, const std::string& reason = "the site is stopping") {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_ = refuse;
    refuse_reason_ = reason;
  }

  // Records the command before looking at the refusal, so seen() counts refused commands too. The
  // outcome is copied under the lock and done runs after it is released: a callback that came back
  // to this gate would otherwise deadlock on the non-recursive mutex.
  bool submit(site::ControlCommand command, std::string& error) override {
    site::ControlOutcome outcome;
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(command);
      if (refuse_) {
        error = refuse_reason_;
        return false;
      }
      outcome = outcome_;
    }
    command.done(outcome);
    return true;
  }
  std::vector<site::ControlCommand> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<site::ControlCommand> seen_;
  site::ControlOutcome outcome_;
  bool refuse_ = false;
  std::string refuse_reason_;
};

}  // namespace mqtt_test
