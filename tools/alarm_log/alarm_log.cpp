#include "tools/alarm_log/alarm_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

namespace alarm_log {

namespace {

int64_t ms(site::WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
int64_t now_ms() { return ms(site::WallClock::now()); }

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
  for (auto& [name, u] : units_) {
    const std::string folder = dir_ + "/" + name;
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      warnings.push_back("alarm log of " + name + ": cannot make " + folder + ": " +
                         std::strerror(errno) + "; kept in memory for this run");
      continue;
    }
    auto file = std::make_unique<LogFile>();
    std::vector<Event> events;
    std::string error;
    if (!file->open(path(name), bounds_.file, events, error)) {
      warnings.push_back(error + "; the alarm log of " + name + " is kept in memory for this run");
      continue;
    }
    for (const Event& e : events) u.alarms.apply(e);
    u.alarms.trim(now - bounds_.file.max_age_ms, bounds_.max_entries);
    for (const std::string& standing : u.alarms.standing_names()) u.carried.insert(standing);
    u.file = std::move(file);
  }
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
  using K = site::UnitEvent::Kind;
  if (ev.kind != K::alarm && ev.kind != K::cycle_completed) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = units_.find(ev.unit);
  if (found == units_.end()) return;
  Unit& u = found->second;
  const int64_t now = now_ms();
  const int64_t when = ev.time.time_since_epoch().count() == 0 ? now : ms(ev.time);
  if (ev.kind == K::alarm) {
    if (ev.alarm_name.empty()) return;
    u.carried.erase(ev.alarm_name);
    record(found->first, u, Event{when, ev.raised, ev.alarm_name, ev.alarm_id}, now);
    return;
  }
  // The first cycle of the run has reported every alarm that stands (before its own
  // completion): those from before the restart that it did not report have cleared meanwhile.
  if (u.cycled) return;
  u.cycled = true;
  for (const std::string& name : u.carried) {
    const Entry* e = u.alarms.standing(name);
    if (e != nullptr) record(found->first, u, Event{when, false, name, e->id}, now);
  }
  u.carried.clear();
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
