#pragma once
#include <string>
#include <vector>

#include <json/json.h>

#include "tools/site/unit_event.h"

// The JSON texts the MQTT output publishes, built from a unit's events. Pure: no broker here.
namespace mqtt {

// A wall-clock time as UTC ISO 8601 with milliseconds, e.g. "2024-05-01T12:00:00.250Z".
std::string iso_time(site::WallClock::time_point time);

// How signals are named in topics and payloads: by the unit's own (Chinese) names, which today's
// subscribers read, or by their stable ASCII ids, which a fleet reads without a dictionary.
enum class Names { name, id };

// What {p}/{site}/{unit}/state carries.
struct UnitState {
  bool online = false;
  bool has_cycle = false;
  site::WallClock::time_point last_cycle;
  long cycles_completed = 0;
  long cycles_broken = 0;
  long active_alarms = 0;
  long alarm_events_dropped = 0;  // lost while the broker was away and the backlog was full
  bool history_failed = false;    // the unit's history stopped taking records; it polls on
  std::string history_reason;
};
std::string state_json(const UnitState& state);

// {"event":"raised"|"cleared","name":..,"id":..,"point":..,"label":..,"seq":..,"time":..}:
// "point" is the alarm point's stable id (as "id" now is), "label" its English label. With
// Names::id "name" is the id too, so the message holds no text outside ASCII.
std::string alarm_json(const site::UnitEvent& alarm, Names names = Names::name);

// A signal's value as the values and snapshot topics carry it: a status point's text, an
// analogue number rounded to the precision it is shown with (a counter whole), an alarm flag 0
// or 1. Two values that print the same are the same value. With Names::id a status point's text
// is its English text, so that a fleet reads no Chinese at all.
Json::Value signal_json(size_t index, const site::SignalValue& value, Names names = Names::name);

// {"time":..,"cycle":..,"values":{"NAME":value,...}}: the signals at `indices` (catalog
// indices, in catalog order), or every signal when `indices` is null (a snapshot). Text as is
// (UTF-8). With Names::id the keys are the ids, and a snapshot also carries
// "points":[{"id":..,"label":..,"unit":..},...] in the same order, so a reader learns what each
// id means from the snapshot alone.
std::string values_json(site::WallClock::time_point time, long cycle,
                        const std::vector<site::SignalValue>& values,
                        const std::vector<size_t>* indices, Names names = Names::name);

// The catalog indices whose values print differently in `now` than in `before` (every index
// when `before` is empty).
std::vector<size_t> changed_signals(const std::vector<site::SignalValue>& before,
                                    const std::vector<site::SignalValue>& now);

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
