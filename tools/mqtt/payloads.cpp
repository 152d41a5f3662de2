/*
 * Builds the JSON texts for a unit's state, alarms, values, link counts and command results. Each
 * text is filled in as a Json::Value and written out through compact(), with times passed through
 * iso_time(). signal_json() decides how one value looks; values_json() writes with it and
 * changed_signals() compares with it, so a change is one that shows in the printed form. Signals
 * are matched by position: entry i of a values vector belongs to entry i of
 * site::signal_catalog(), so both must keep the same order.
 */
#include "tools/mqtt/payloads.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>

#include <json/json.h>

#include "tools/common/json_text.h"
#include "tools/site/value_json.h"

namespace mqtt {

namespace {

std::string compact(const Json::Value& value) { return tools::compact_json(value); }

}  // namespace

std::string iso_time(site::WallClock::time_point time) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -250 ms
  // gives 0 s and -250 ms, which becomes -1 s and 750 ms, printed as 23:59:59.750.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

std::string state_json(const UnitState& state) {
  Json::Value v(Json::objectValue);
  v["online"] = state.online;
  // Null until a cycle has been seen; the default time point would otherwise print as a date in
  // 1970.
  v["last_cycle"] = state.has_cycle ? Json::Value(iso_time(state.last_cycle)) : Json::Value();
  v["cycles_completed"] = Json::Int64(state.cycles_completed);
  v["cycles_broken"] = Json::Int64(state.cycles_broken);
  v["active_alarms"] = Json::Int64(state.active_alarms);
  v["alarm_events_dropped"] = Json::Int64(state.alarm_events_dropped);
  v["history"] = state.history_failed ? "failed" : "storing";
  if (state.history_failed) v["history_error"] = state.history_reason;
  return compact(v);
}

std::string alarm_json(const site::UnitEvent& alarm, Names names) {
  Json::Value v(Json::objectValue);
  v["event"] = alarm.raised ? "raised" : "cleared";
  v["name"] = names == Names::id ? alarm.alarm_id : alarm.alarm_name;
  v["id"] = alarm.alarm_id;
  v["point"] = alarm.alarm_id;
  v["label"] = alarm.alarm_label;
  v["seq"] = alarm.seq;
  v["time"] = iso_time(alarm.time);
  return compact(v);
}

Json::Value signal_json(size_t index, const site::SignalValue& value, Names names) {
  const std::vector<site::SignalInfo>& catalog = site::signal_catalog();
  // An index past the catalog gives null instead of reading beyond its end; changed_signals()
  // relies on this, as it doesn't clamp its indices.
  if (index >= catalog.size()) return Json::Value();
  const site::SignalInfo& s = catalog[index];
  if (names == Names::id && s.kind == site::SignalKind::status && value.text != nullptr) {
    const char* english = site::english_text(s, value.text);
    // Without an English text the value falls through to the common form below, so the point is
    // still published.
    if (english != nullptr) return english;
  }
  // The one value form of every face; an alarm point stays 1 or 0 here, as subscribers of the
  // values and snapshot topics have always read it (a number they may sum or compare).
  const Json::Value v = site::value_json(s, value);
  if (s.kind == site::SignalKind::alarm && v.isBool()) return v.asBool() ? 1 : 0;
  return v;
}

std::string values_json(site::WallClock::time_point time, long cycle,
                        const std::vector<site::SignalValue>& values,
                        const std::vector<size_t>* indices, Names names) {
  const std::vector<site::SignalInfo>& catalog = site::signal_catalog();
  Json::Value v(Json::objectValue);
  v["time"] = iso_time(time);
  v["cycle"] = Json::Int64(cycle);
  Json::Value& members = v["values"] = Json::Value(Json::objectValue);
  // Vectors of unequal length are cut to the shorter: 40 values against 38 catalog entries give 38
  // members. Both branches below keep to this bound, and an index at or beyond it is skipped.
  const size_t n = std::min(values.size(), catalog.size());
  auto key = [&](size_t i) -> std::string {
    return names == Names::id ? std::string(catalog[i].id) : catalog[i].name;
  };
  if (indices == nullptr) {
    for (size_t i = 0; i < n; ++i) members[key(i)] = signal_json(i, values[i], names);
    if (names == Names::id) {
      // An array keeps the catalog's order, whereas a JsonCpp object sorts its members by key.
      // Messages with chosen indices leave it out and stay small.
      Json::Value& points = v["points"] = Json::Value(Json::arrayValue);
      for (size_t i = 0; i < n; ++i) {
        Json::Value p(Json::objectValue);
        p["id"] = catalog[i].id;
        p["label"] = catalog[i].label;
        p["unit"] = catalog[i].unit;
        points.append(p);
      }
    }
  } else {
    for (size_t i : *indices)
      if (i < n) members[key(i)] = signal_json(i, values[i], names);
  }
  return compact(v);
}

std::vector<size_t> changed_signals(const std::vector<site::SignalValue>& before,
                                    const std::vector<site::SignalValue>& now) {
  std::vector<size_t> out;
  for (size_t i = 0; i < now.size(); ++i) {
    // The length test must come first, as it guards before[i]: with 3 values before and 5 now,
    // indices 3 and 4 are listed without a comparison. The rest are compared in the Names::name
    // form, whichever form is published later. Indices come out ascending, as values_json()
    // expects them.
    if (i >= before.size() || signal_json(i, before[i]) != signal_json(i, now[i]))
      out.push_back(i);
  }
  return out;
}

std::string link_json(site::WallClock::time_point time,
                      const std::vector<site::BlockStats>& blocks) {
  Json::Value v(Json::objectValue);
  v["time"] = iso_time(time);
  Json::Value rows(Json::arrayValue);
  for (const site::BlockStats& b : blocks) {
    Json::Value row(Json::objectValue);
    row["name"] = b.name;
    row["requests"] = Json::Int64(b.requests);
    row["replies"] = Json::Int64(b.replies);
    row["timeouts"] = Json::Int64(b.timeouts);
    row["crc_errors"] = Json::Int64(b.crc_errors);
    row["exceptions"] = Json::Int64(b.exceptions);
    row["other_errors"] = Json::Int64(b.other_errors);
    // Tenths of a millisecond: the line cannot tell finer, and the text stays short.
    row["last_rtt_ms"] =
        b.last_rtt_ms < 0 ? Json::Value() : Json::Value(std::round(b.last_rtt_ms * 10) / 10);
    rows.append(row);
  }
  v["blocks"] = rows;
  return compact(v);
}

std::string control_result_json(const std::string& id, const std::string& command,
                                const site::ControlOutcome& outcome) {
  // A refusal takes the error form, without status or confirmed, and an empty reason is replaced
  // so that "error" still says something. An accepted command goes on below even when it was not
  // confirmed.
  if (!outcome.accepted) {
    return control_error_json(id, command,
                              outcome.reason.empty() ? "the unit's driver refused the command"
                                                     : outcome.reason);
  }
  Json::Value v(Json::objectValue);
  if (!id.empty()) v["id"] = id;
  v["command"] = command;
  v["status"] = outcome.status;
  v["answered"] = outcome.answered;
  v["confirmed"] = outcome.confirmed;
  if (!outcome.reason.empty()) v["reason"] = outcome.reason;
  return compact(v);
}

std::string control_error_json(const std::string& id, const std::string& command,
                               const std::string& error) {
  Json::Value v(Json::objectValue);
  // Empty parts are left out rather than sent as "", so a reader must test for the member.
  if (!id.empty()) v["id"] = id;
  if (!command.empty()) v["command"] = command;
  v["error"] = error;
  return compact(v);
}

}  // namespace mqtt
