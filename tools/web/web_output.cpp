/*
 * Turns the events of the units into an in-memory picture of each unit, which pages fetch as JSON
 * and follow through messages published to the hub. Events enter through `handle`, which takes
 * `mutex_`, updates the unit concerned and publishes what changed; the private helpers it calls
 * rely on that lock being held. The query methods take the same lock for themselves. Trend series
 * grow by one point with each decoded cycle, but a series gets its older points from the history
 * files only when it is first asked for, and that read is done with the lock released.
 */
#include "tools/web/web_output.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "device/velmora_data.h"
#include "tools/common/json_text.h"
#include "tools/site/value_json.h"

namespace web {

namespace {

// The values a unit's card shows, by the page's names for them.
struct KeySignal {
  // `label` becomes the key in the summary's `key` object, while `signal` must match a catalog
  // name for `find_signal` to give its index.
  const char* label;
  const char* signal;
};
constexpr KeySignal kKeySignals[] = {
    {"on_off", "室内机状态开/关状态"},
    {"return_temp", "室内机状态回风平均温度"},
    {"return_temp_set", "机组回风温度"},
    {"supply_temp", "室内机状态送风平均温度"},
    {"supply_temp_set", "机组送风温度"},
    {"return_humidity", "室内机状态机组回风1湿度"},
    {"return_humidity_set", "机组回风湿度"},
    {"supply_humidity", "室内机状态机组送风1湿度"},
    {"supply_humidity_set", "机组送风湿度"},
};
constexpr size_t kMaxAskedTrends = 16;  // per unit, besides the card's values

int64_t ms(site::WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
int64_t now_ms() { return ms(site::WallClock::now()); }

// A negative `last_rtt_ms` becomes null, so a page can tell it from a measured time; 12.34 is sent
// as 12.3.
Json::Value link_json(const std::vector<site::BlockStats>& link) {
  Json::Value rows(Json::arrayValue);
  for (const site::BlockStats& b : link) {
    Json::Value r;
    r["name"] = b.name;
    r["requests"] = static_cast<Json::Int64>(b.requests);
    r["replies"] = static_cast<Json::Int64>(b.replies);
    r["timeouts"] = static_cast<Json::Int64>(b.timeouts);
    r["crc_errors"] = static_cast<Json::Int64>(b.crc_errors);
    r["exceptions"] = static_cast<Json::Int64>(b.exceptions);
    r["other_errors"] = static_cast<Json::Int64>(b.other_errors);
    // Tenths of a millisecond: the line cannot tell finer.
    r["last_rtt_ms"] =
        b.last_rtt_ms < 0 ? Json::Value() : Json::Value(std::round(b.last_rtt_ms * 10) / 10);
    rows.append(r);
  }
  return rows;
}

}  // namespace

std::string WebOutput::text(const Json::Value& value) { return tools::compact_json(value); }

WebOutput::WebOutput(const site::SiteInfo& info) : info_(info) {
  for (const site::UnitInfo& u : info.units) add_unit(u);
}

// Reuses an entry that already has this name, so a caller that wants a fresh unit must erase the
// old one first, as `site_changed` does.
void WebOutput::add_unit(const site::UnitInfo& info) {
  Unit& unit = units_[info.name];
  unit.info = info;
  for (const KeySignal& k : kKeySignals) {
    const int s = find_signal(k.signal);
    // Creating the entry is what makes `on_cycle` record the signal. Pinned series do not count
    // towards `kMaxAskedTrends` and are not let go, but they start unseeded, so the first request
    // still reads the history.
    if (s >= 0 && signal_catalog()[s].kind == SignalKind::analogue) unit.trends[s].pinned = true;
  }
}

void WebOutput::site_changed(const site::UnitEvent& e) {
  // The new site must be in place before the lookup below, which takes the unit's settings from
  // `info_`.
  if (e.site) info_ = *e.site;
  if (e.kind == site::UnitEvent::Kind::unit_removed) {
    units_.erase(e.unit);
  } else if (const site::UnitInfo* info = info_.find(e.unit)) {
    units_.erase(e.unit);  // a changed unit starts afresh: its cycles count from 1 again
    add_unit(*info);
  }
  // Pages reload the site's list of units.
  Json::Value msg;
  msg["unit"] = e.unit;
  msg["change"] = e.kind == site::UnitEvent::Kind::unit_added ? "added" : e.reason;
  hub_.publish("site", text(msg));
}

// An unknown unit also gives "", the same answer as a unit without history.
std::string WebOutput::history_of(const std::string& unit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = units_.find(unit);
  return found == units_.end() ? std::string() : found->second.info.history;
}

bool WebOutput::has_unit(const std::string& unit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return units_.count(unit) != 0;
}

// Adds without taking `mutex_`, which the atomic counter allows; `units_json` reports the total.
void WebOutput::dropped(long count) { dropped_ += count; }

// The caller holds `mutex_`. The result goes both to the API and into the "unit" message, so a
// field changed here changes in both.
Json::Value WebOutput::summary(const Unit& u) const {
  Json::Value j;
  j["name"] = u.info.name;
  j["line"] = u.info.line;
  j["slave"] = u.info.slave;
  j["data_id"] = static_cast<Json::UInt>(u.info.data_id);
  j["online"] = u.online;
  j["cycle"] = static_cast<Json::Int64>(u.cycle);
  // Zero stands for no cycle yet and gives null here and for the age; otherwise 2500 ms since the
  // last cycle gives an age of 2.5.
  j["last_cycle_ms"] = u.last_cycle_ms == 0 ? Json::Value() : Json::Value(static_cast<Json::Int64>(u.last_cycle_ms));
  j["age_s"] = u.last_cycle_ms == 0 ? Json::Value() : Json::Value((now_ms() - u.last_cycle_ms) / 1000.0);
  j["cycles_completed"] = static_cast<Json::Int64>(u.completed);
  j["cycles_broken"] = static_cast<Json::Int64>(u.broken);
  j["last_break"] = u.last_break;
  j["last_control"] = u.last_control;
  j["alarm_count"] = static_cast<Json::UInt>(u.alarms.size());
  // null for a unit that keeps none; "failing: <reason>" while its records cannot be stored
  // (the unit is polled all the same), "ok" otherwise.
  j["history"] = u.info.history.empty() ? Json::Value() : Json::Value(u.history);
  Json::Value key(Json::objectValue);
  // Every label gets an entry, even when its signal is not in the catalog: the value is then null
  // and the divisor 1. Before the first decoded cycle the values are null too.
  for (const KeySignal& k : kKeySignals) {
    const int s = find_signal(k.signal);
    Json::Value& entry = key[k.label];
    entry["signal"] = k.signal;
    entry["value"] =
        s >= 0 && !u.values.empty() ? site::value_json(signal_catalog()[s], u.values[s]) : Json::Value();
    entry["divisor"] = s >= 0 ? signal_catalog()[s].divisor : 1;
  }
  j["key"] = key;
  return j;
}

void WebOutput::publish_unit(const Unit& u) { hub_.publish("unit", text(summary(u))); }

// Runs under the lock taken by `handle`, which publishes the unit's summary afterwards.
void WebOutput::on_cycle(Unit& u, const site::UnitEvent& e, int64_t when) {
  u.online = "online";
  u.cycle = e.cycle;
  u.last_cycle_ms = when;
  ++u.completed;
  if (e.document) u.document = e.document;
  // A cycle without a record of the expected size still counts as completed and marks the unit
  // online, but values, alarms and trends stay as they were and no "cycle" message goes out.
  if (!e.record || e.record->size() != static_cast<size_t>(velmora::kRecordSize)) return;

  // Must be taken before the move below, which hands the old values over to `previous`.
  const bool first = u.values.empty();
  u.previous = std::move(u.values);
  // Values already decoded with the event are used as they are; the record is decoded here only
  // when the event has none.
  u.values = e.values ? *e.values : decode_record(e.record->data());
  u.changed.clear();
  Json::Value changed(Json::objectValue);
  const auto& catalog = signal_catalog();
  for (size_t i = 0; i < u.values.size(); ++i) {
    // On the first decoded cycle all values go into the message, so that a page starts complete,
    // while `u.changed` stays empty because there is nothing to compare with.
    if (!first && u.values[i] == u.previous[i]) continue;
    if (!first) u.changed.push_back(static_cast<int>(i));
    changed[catalog[i].name] = site::value_json(catalog[i], u.values[i]);
  }

  // The alarm points standing after the cycle, as the engine tells them beside its alarm events:
  // the same truth, so this changes nothing unless an event was lost. An alarm keeps the time it
  // was first seen, and alarms named only by events stay until cleared.
  if (const auto& active = e.active_alarms) {
    // Flags by catalog index let one pass over the catalog both add and clear alarms. Indexes
    // outside the catalog are ignored, and an event without `active_alarms` skips the whole step.
    std::vector<char> set(catalog.size(), 0);
    for (int i : *active)
      if (i >= 0 && static_cast<size_t>(i) < catalog.size()) set[i] = 1;
    for (size_t i = 0; i < catalog.size(); ++i) {
      if (catalog[i].kind != SignalKind::alarm) continue;
      const auto it = u.alarms.find(catalog[i].name);
      if (set[i] && it == u.alarms.end()) u.alarms[catalog[i].name] = Alarm{catalog[i].id, when};
      if (!set[i] && it != u.alarms.end()) u.alarms.erase(it);
    }
  }

  // The map's key is the catalog index, so it also picks the value. Series not yet seeded grow as
  // well; `trend_points` later puts the older records in front of these points.
  for (auto& [signal, series] : u.trends) {
    series.points.emplace_back(when, u.values[signal].number);
    while (series.points.size() > kTrendCapacity) series.points.pop_front();
  }

  Json::Value msg;
  msg["unit"] = u.info.name;
  msg["cycle"] = static_cast<Json::Int64>(e.cycle);
  msg["time_ms"] = static_cast<Json::Int64>(when);
  msg["first"] = first;
  msg["changed"] = changed;
  hub_.publish("cycle", text(msg));
}

// The lock is held to the end, publishing included, so messages are handed to the hub in the order
// in which the state changed.
void WebOutput::handle(const site::UnitEvent& e) {
  std::lock_guard<std::mutex> lock(mutex_);
  using K = site::UnitEvent::Kind;
  // Handled before the lookup, since an added unit is not in `units_` yet and would be dropped as
  // unknown.
  if (e.kind == K::unit_added || e.kind == K::unit_removed) {
    site_changed(e);
    return;
  }
  const auto found = units_.find(e.unit);
  if (found == units_.end()) return;
  Unit& u = found->second;
  // An event whose time was left at the epoch is stamped with the present time.
  const int64_t when = e.time.time_since_epoch().count() == 0 ? now_ms() : ms(e.time);
  switch (e.kind) {
    case K::cycle_completed:
      on_cycle(u, e, when);
      break;
    case K::cycle_broken: {
      ++u.broken;
      Json::Value b;
      b["cycle"] = static_cast<Json::Int64>(e.cycle);
      b["request"] = e.request;
      b["reason"] = e.reason;
      b["time_ms"] = static_cast<Json::Int64>(when);
      u.last_break = b;
      break;
    }
    case K::alarm: {
      Json::Value a;
      a["unit"] = u.info.name;
      a["name"] = e.alarm_name;
      a["id"] = e.alarm_id;
      a["raised"] = e.raised;
      a["time_ms"] = static_cast<Json::Int64>(when);
      if (e.raised) {
        auto& alarm = u.alarms[e.alarm_name];
        // A new entry has 0 and takes this time; otherwise the earlier time wins. An alarm known
        // since 5000 moves back to 3000 when an event says 3000, and stays at 5000 when a repeat
        // says 7000.
        if (alarm.since_ms == 0 || alarm.since_ms > when) alarm.since_ms = when;
        alarm.id = e.alarm_id;
      } else {
        u.alarms.erase(e.alarm_name);
      }
      hub_.publish("alarm", text(a));
      break;
    }
    case K::history_failed:
      u.history = "failing: " + e.reason;
      break;
    case K::history_resumed:
      u.history = "ok";
      break;
    case K::control_result: {
      Json::Value c;
      c["unit"] = u.info.name;
      c["command"] = e.command;
      c["status"] = e.status;
      c["confirmed"] = e.confirmed;
      c["reason"] = e.reason;
      c["time_ms"] = static_cast<Json::Int64>(when);
      u.last_control = c;
      hub_.publish("control", text(c));
      break;
    }
    case K::unit_added:
    case K::unit_removed:
      return;  // above
    case K::online:
      u.online = "online";
      break;
    case K::offline:
      u.online = "offline";
      break;
    case K::link_stats: {
      // An event without a table leaves the last one standing and publishes nothing.
      if (!e.link) return;
      u.link = e.link;
      Json::Value l;
      l["unit"] = u.info.name;
      l["link"] = link_json(*e.link);
      hub_.publish("link", text(l));
      return;  // the summary does not show the link table
    }
  }
  // Reached by the cases that break out of the switch, so the summary follows the event's own
  // message and already shows its effect, such as the new alarm count.
  publish_unit(u);
}

// Units come in the order of the site's list, not in the name order of `units_`.
Json::Value WebOutput::units_json() {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value j;
  j["site"] = info_.name;
  j["dropped_events"] = static_cast<Json::Int64>(dropped_.load());
  Json::Value list(Json::arrayValue);
  // A unit of the reloaded site shows once its unit_added event has come.
  for (const site::UnitInfo& info : info_.units) {
    const auto found = units_.find(info.name);
    if (found != units_.end()) list.append(summary(found->second));
  }
  j["units"] = list;
  return j;
}

// `out` is left untouched when the unit is unknown.
bool WebOutput::unit_json(const std::string& unit, Json::Value& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = units_.find(unit);
  if (found == units_.end()) return false;
  const Unit& u = found->second;
  out = summary(u);
  Json::Value alarms(Json::arrayValue);
  // Oldest first: the alarm that has stood longest leads.
  std::vector<std::pair<std::string, Alarm>> sorted(u.alarms.begin(), u.alarms.end());
  // The copy comes from a map ordered by name, and the stable sort keeps that order among alarms
  // with the same time.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second.since_ms < b.second.since_ms; });
  for (const auto& [name, alarm] : sorted) {
    Json::Value a;
    a["name"] = name;
    a["id"] = alarm.id;
    a["since_ms"] = static_cast<Json::Int64>(alarm.since_ms);
    // The alarm's point in English too, where its name is one of the unit's signals.
    const int s = find_signal(name);
    if (s >= 0) {
      a["point_id"] = signal_catalog()[s].id;
      a["label"] = signal_catalog()[s].label;
    }
    alarms.append(a);
  }
  out["alarms"] = alarms;
  out["link"] = u.link ? link_json(*u.link) : Json::Value(Json::arrayValue);
  Json::Value values(Json::objectValue);
  const auto& catalog = signal_catalog();
  // Before the first decoded cycle this loop does nothing and `values` is an empty object.
  for (size_t i = 0; i < u.values.size(); ++i)
    values[catalog[i].name] = site::value_json(catalog[i], u.values[i]);
  out["values"] = values;
  Json::Value changed(Json::arrayValue);
  for (int i : u.changed) changed.append(catalog[i].name);
  out["changed"] = changed;
  // The site's events carry no frames yet: the page says so instead of showing an empty log.
  out["frames"] = Json::Value();
  return true;
}

// The caller shares ownership of the text, so it stays valid after the lock is released, even if
// the next cycle replaces it or the unit is removed. An unknown unit gives null as well.
std::shared_ptr<const std::string> WebOutput::document(const std::string& unit) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = units_.find(unit);
  return found == units_.end() ? nullptr : found->second.document;
}

// `signal` must be a valid catalog index; it is not checked here or in `trend_points`. `out` is
// written only on success, with each point as a pair of time in milliseconds and value.
bool WebOutput::trend(const std::string& unit, int signal, int points, Json::Value& out,
                      std::string& error) {
  std::vector<TrendPoint> series;
  if (!trend_points(unit, signal, points, series, error)) return false;
  const SignalInfo& info = signal_catalog()[signal];
  out = Json::Value();
  out["unit"] = unit;
  out["signal"] = info.name;
  out["divisor"] = info.divisor;
  Json::Value pts(Json::arrayValue);
  for (const TrendPoint& p : series) {
    Json::Value row(Json::arrayValue);
    row.append(static_cast<Json::Int64>(p.first));
    row.append(p.second);
    pts.append(row);
  }
  out["points"] = pts;
  return true;
}

// A seeded series is answered under one lock. Otherwise the lock is taken twice, with the file
// read in between, and nothing looked up under the first lock may be used under the second.
bool WebOutput::trend_points(const std::string& unit, int signal, int points, std::vector<TrendPoint>& series,
                             std::string& error) {
  const SignalInfo& info = signal_catalog()[signal];
  std::string history;
  series.clear();
  bool seeded = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = units_.find(unit);
    if (found == units_.end()) {
      error = "no unit " + unit;  // removed by a reloaded site file
      return false;
    }
    Unit& u = found->second;
    const auto it = u.trends.find(signal);
    // A series can exist without being seeded, as the card's values do at first; it then takes the
    // slow path below.
    seeded = it != u.trends.end() && it->second.seeded;
    if (seeded) {
      it->second.asked = now_ms();
      series = thin(it->second.points, points);
    } else {
      // Copied out, because the unit may be gone once the lock is released.
      history = u.info.history;
    }
  }
  if (!seeded) {
    // A signal asked for the first time: its past from the history file (read without the
    // lock, so the events keep flowing), then it is followed from the next cycle on.
    std::deque<TrendPoint> past;
    std::vector<std::vector<uint8_t>> records;
    // On failure the series stays unseeded, so the next request tries the file again.
    if (!history.empty() && !read_history_tail(history, kTrendCapacity, records, error)) return false;
    for (const auto& r : records) past.emplace_back(record_time_ms(r.data()), analogue_value(info, r.data()));
    std::lock_guard<std::mutex> lock(mutex_);
    // Looked up anew: while the file was being read, the unit may have been removed or replaced by
    // a fresh one.
    const auto found = units_.find(unit);
    if (found == units_.end()) {
      error = "no unit " + unit;
      return false;
    }
    Unit& u = found->second;
    // Creates the series when it is missing, and from then on `on_cycle` adds to it.
    Series& s = u.trends[signal];
    // Another request may have seeded the series during the read, and joining the past again would
    // double its points. Cycles may be both in the file and in memory, so the file's records from
    // the first live point on are dropped: with stamps 1000, 2000 and 3000 and live points from
    // 2000, only 1000 goes in front.
    if (!s.seeded) {
      // The file's records before the first cycle this run followed, then the run's own.
      const int64_t first_live = s.points.empty() ? INT64_MAX : s.points.front().first;
      while (!past.empty() && past.back().first >= first_live) past.pop_back();
      s.points.insert(s.points.begin(), past.begin(), past.end());
      // With neither past nor live points, the present value gives the chart one point to start
      // from.
      if (s.points.empty() && !u.values.empty())
        s.points.emplace_back(u.last_cycle_ms, u.values[signal].number);
      while (s.points.size() > kTrendCapacity) s.points.pop_front();
      // Set even when there was no history to read, so later requests answer from memory.
      s.seeded = true;
    }
    s.asked = now_ms();
    size_t asked = 0;
    // Pinned series are left out of the count, so the bound applies only to signals that pages
    // asked for.
    for (const auto& [k, v] : u.trends) asked += v.pinned ? 0 : 1;
    // A 17th asked signal pushes out the one asked for longest ago, sparing the one being
    // answered, which `s` still refers to. A signal let go is no longer followed and reads its
    // past from the file again when next asked for.
    while (asked > kMaxAskedTrends) {
      auto oldest = u.trends.end();
      for (auto t = u.trends.begin(); t != u.trends.end(); ++t)
        if (!t->second.pinned && t->first != signal &&
            (oldest == u.trends.end() || t->second.asked < oldest->second.asked))
          oldest = t;
      if (oldest == u.trends.end()) break;
      u.trends.erase(oldest);
      --asked;
    }
    series = thin(s.points, points);
  }
  return true;
}

}  // namespace web
