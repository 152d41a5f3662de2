#include "tools/alarm_log/alarm_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "tools/site/signal_catalog.h"

namespace alarm_log {

namespace {

int64_t ms(site::WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
int64_t now_ms() { return ms(site::WallClock::now()); }
// When the event happened; now for an event that does not say.
int64_t when_of(const site::UnitEvent& e, int64_t now) {
  return e.time.time_since_epoch().count() == 0 ? now : ms(e.time);
}

}  // namespace

AlarmLog::AlarmLog(std::vector<std::string> units, std::string dir, Bounds bounds)
    : order_(std::move(units)), dir_(std::move(dir)), bounds_(bounds) {
  for (const std::string& name : order_) units_[name];
}

std::string AlarmLog::path(const std::string& unit) const {
  if (dir_.empty()) return "";
  return dir_ + "/" + unit + "/alarms.log";
}

void AlarmLog::open(std::vector<std::string>& warnings) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dir_.empty()) return;
  const int64_t now = now_ms();
  for (auto& [name, u] : units_) open_unit(name, u, now, warnings);
}

void AlarmLog::open_unit(const std::string& name, Unit& u, int64_t now,
                         std::vector<std::string>& warnings) {
  if (dir_.empty()) return;
  const std::string folder = dir_ + "/" + name;
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    warnings.push_back("alarm log of " + name + ": cannot make " + folder + ": " +
                       std::strerror(errno) + "; kept in memory for this run");
    return;
  }
  auto file = std::make_unique<LogFile>();
  std::vector<Event> events;
  std::string error;
  size_t unreadable = 0;
  if (!file->open(path(name), bounds_.file, events, error, &unreadable)) {
    warnings.push_back(error + "; the alarm log of " + name + " is kept in memory for this run");
    return;
  }
  if (unreadable > 0)
    warnings.push_back("alarm log " + path(name) + ": " + std::to_string(unreadable) +
                       (unreadable == 1 ? " line that is not an alarm event was"
                                        : " lines that are not alarm events were") +
                       " skipped");
  for (const Event& e : events) u.alarms.apply(e);
  u.alarms.trim(now - bounds_.file.max_age_ms, bounds_.max_entries);
  u.file = std::move(file);
}

bool AlarmLog::has_unit(const std::string& unit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return units_.count(unit) != 0;
}

void AlarmLog::record(const std::string& name, Unit& u, const Event& e, int64_t now) {
  if (!u.alarms.apply(e)) return;
  u.alarms.trim(now - bounds_.file.max_age_ms, bounds_.max_entries);
  if (!u.file || u.failed) return;
  std::vector<Event> standing;
  for (const Entry& s : u.alarms.entries())
    if (s.active() && s.name != e.name) standing.push_back(Event{s.raised_ms, true, s.name, s.id});
  std::string error;
  if (!u.file->append(e, standing, now, error)) {
    // Said once: the log goes on in memory, the unit's cycles are not held up by a full disk.
    u.failed = true;
    std::cerr << "velmora-host: " << error << "; the alarm log of " << name
              << " is kept in memory from now on" << std::endl;
  }
}

void AlarmLog::handle(const site::UnitEvent& ev) {
  if (ev.kind == site::UnitEvent::Kind::unit_added) {
    // A unit a reloaded site file brought: its log is read back as at a start.
    std::lock_guard<std::mutex> lock(mutex_);
    if (units_.count(ev.unit) != 0) return;
    order_.push_back(ev.unit);
    std::vector<std::string> warnings;
    open_unit(ev.unit, units_[ev.unit], now_ms(), warnings);
    for (const std::string& w : warnings) std::cerr << "velmora-host: " << w << std::endl;
    return;
  }
  if (ev.kind == site::UnitEvent::Kind::unit_removed) {
    // Its file closed and its alarms let go: a reload adding and removing units, round after
    // round, holds no more than the units of the site. A changed unit reads its file back at its
    // unit_added, as at a start.
    std::lock_guard<std::mutex> lock(mutex_);
    units_.erase(ev.unit);
    order_.erase(std::remove(order_.begin(), order_.end(), ev.unit), order_.end());
    return;
  }
  if (ev.kind == site::UnitEvent::Kind::alarm) {
    // The engine's transitions of the unit's alarm points, never dropped; the plug-in's own
    // rule events (no point) are not the log's.
    if (ev.alarm_index < 0 || ev.alarm_name.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = units_.find(ev.unit);
    if (found == units_.end()) return;
    const int64_t now = now_ms();
    record(found->first, found->second,
           Event{when_of(ev, now), ev.raised, ev.alarm_name, ev.alarm_id}, now);
    return;
  }
  if (ev.kind != site::UnitEvent::Kind::cycle_completed || !ev.active_alarms) return;
  const auto& active = ev.active_alarms;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = units_.find(ev.unit);
  if (found == units_.end()) return;
  Unit& u = found->second;
  const int64_t now = now_ms();
  const int64_t when = when_of(ev, now);
  // The alarms standing after the cycle, as the engine tells them. Its transitions keep the log;
  // this closes what they cannot: after a restart the alarms read back stand, and the first
  // cycle continues those still standing and closes the others, which cleared meanwhile.
  const auto& catalog = site::signal_catalog();
  std::map<std::string, std::string> standing;  // name -> id
  for (const Entry& e : u.alarms.entries())
    if (e.active()) standing.emplace(e.name, e.id);
  for (int i : *active) {
    if (i < 0 || static_cast<size_t>(i) >= catalog.size()) continue;
    if (standing.erase(catalog[i].name) == 0)
      record(found->first, u, Event{when, true, catalog[i].name, catalog[i].id}, now);
  }
  for (const auto& [name, id] : standing) record(found->first, u, Event{when, false, name, id}, now);
}

std::vector<Entry> AlarmLog::entries(const std::string& unit, int64_t from_ms, int64_t to_ms,
                                     size_t max) const {
  std::vector<Entry> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [name, u] : units_) {
    if (!unit.empty() && name != unit) continue;
    for (const Entry& e : u.alarms.entries()) {
      if (e.raised_ms > to_ms || (!e.active() && e.cleared_ms < from_ms)) continue;
      out.push_back(e);
      out.back().unit = name;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    return a.raised_ms > b.raised_ms;
  });
  if (out.size() > max) out.resize(max);
  return out;
}

}  // namespace alarm_log
