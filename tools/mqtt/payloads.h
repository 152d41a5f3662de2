#pragma once
#include <string>
#include <vector>

#include "tools/site/unit_event.h"

// The JSON texts the MQTT output publishes, built from a unit's events. Pure: no broker here.
namespace mqtt {

// A wall-clock time as UTC ISO 8601 with milliseconds, e.g. "2024-05-01T12:00:00.250Z".
std::string iso_time(site::WallClock::time_point time);

// What {p}/{site}/{unit}/state carries.
struct UnitState {
  bool online = false;
  bool has_cycle = false;
  site::WallClock::time_point last_cycle;
  long cycles_completed = 0;
  long cycles_broken = 0;
  long active_alarms = 0;
  long alarm_events_dropped = 0;  // lost while the broker was away and the backlog was full
};
std::string state_json(const UnitState& state);

// {"event":"raised"|"cleared","name":..,"id":..,"seq":..,"time":..}
std::string alarm_json(const site::UnitEvent& alarm);

// {"time":..,"blocks":[{"name":..,"requests":..,...,"last_rtt_ms":..|null}, ...]}
std::string link_json(site::WallClock::time_point time,
                      const std::vector<site::BlockStats>& blocks);

// The answer on control/result: {"id":..,"command":..,"status":N,"confirmed":..,"reason":..}
// when the unit answered, {"id":..,"command":..,"error":..} when nothing was written.
std::string control_result_json(const std::string& id, const std::string& command,
                                const site::ControlOutcome& outcome);
std::string control_error_json(const std::string& id, const std::string& command,
                               const std::string& error);

}  // namespace mqtt
