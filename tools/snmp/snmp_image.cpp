/*
 * Folds the engine's unit events into one mutex-guarded picture of the site and a bounded queue of
 * notices. The constructor lays out the units; handle then updates the one an event names, or
 * rebuilds the whole list when the site is reloaded. Readers get copies: snapshot for the state,
 * generation to tell cheaply whether it changed, take_notices to empty the queue. The wake
 * callback runs only after the mutex is released.
 */
#include "tools/snmp/snmp_image.h"

#include <chrono>

namespace snmp {

namespace {

int64_t seconds_of(site::WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

SnmpImage::SnmpImage(const site::SiteInfo& info) {
  state_.site = info.name;
  for (const site::UnitInfo& u : info.units) add_unit(u);
}

void SnmpImage::add_unit(const site::UnitInfo& info) {
  UnitSnapshot u;
  u.name = info.name;
  u.line = info.line;
  u.slave = info.slave;
  state_.units.push_back(std::move(u));
}

// Called with mutex_ held. With 256 notices waiting, the next one pushes out the oldest and lost_
// goes up by one.
void SnmpImage::notify(Notice notice) {
  if (notices_.size() >= kMaxNotices) {
    notices_.pop_front();
    ++lost_;
  }
  notices_.push_back(std::move(notice));
}

void SnmpImage::handle(const site::UnitEvent& e) {
  using K = site::UnitEvent::Kind;
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& units = state_.units;
    if (e.kind == K::unit_removed || e.kind == K::unit_added) {
      // A reloaded site: the tables follow its units in its order; a changed unit starts afresh.
      if (!e.site) return;
      std::vector<UnitSnapshot> next;
      for (const site::UnitInfo& info : e.site->units) {
        UnitSnapshot u;
        // State is carried over by name, except for the unit the event names: its counters, values
        // and alarms start empty.
        for (UnitSnapshot& old : units)
          if (old.name == info.name && !(e.kind == K::unit_removed && old.name == e.unit)) u = std::move(old);
        if (e.kind == K::unit_added && info.name == e.unit) u = UnitSnapshot();
        u.name = info.name;
        u.line = info.line;
        u.slave = info.slave;
        next.push_back(std::move(u));
      }
      units = std::move(next);
      ++state_.generation;
      return;
    }
    UnitSnapshot* u = nullptr;
    for (UnitSnapshot& x : units)
      if (x.name == e.unit) u = &x;
    if (u == nullptr) return;
    const int64_t now = seconds_of(e.time);
    switch (e.kind) {
      case K::cycle_completed:
        ++u->completed;
        u->online = true;
        u->last_good_s = now;
        if (e.values) u->values = e.values;
        if (e.active_alarms) {
          // The engine's own list after the cycle: it agrees with its alarm events and mends
          // nothing unless one was lost. A point standing already keeps its raised time.
          std::map<int, int64_t> standing;
          // With point 3 standing since 1000, a list of 3 and 7 at 1060 gives 3 at 1000 and 7 at
          // 1060; a point not listed drops out.
          for (int i : *e.active_alarms) {
            const auto was = u->alarms.find(i);
            standing[i] = was != u->alarms.end() ? was->second : now;
          }
          u->alarms = std::move(standing);
        }
        break;
      case K::cycle_broken: ++u->broken; break;
      case K::alarm:
        if (e.alarm_index < 0) break;
        if (e.raised)
          u->alarms[e.alarm_index] = now;
        else
          u->alarms.erase(e.alarm_index);
        notify({e.raised ? Notice::Kind::alarm_raised : Notice::Kind::alarm_cleared, e.unit,
                e.alarm_index, now});
        queued = true;
        break;
      case K::online:
      case K::offline:
        u->online = e.kind == K::online;
        notify({u->online ? Notice::Kind::unit_online : Notice::Kind::unit_offline, e.unit, -1, now});
        queued = true;
        break;
      // The kinds not handled above change nothing, so generation stays as it was.
      default: return;
    }
    ++state_.generation;
  }
  // Outside the lock, because a wake that calls take_notices would otherwise block on mutex_,
  // which is not recursive.
  if (queued && wake_) wake_();
}

Snapshot SnmpImage::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

uint64_t SnmpImage::generation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.generation;
}

std::vector<Notice> SnmpImage::take_notices(long& lost) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Notice> out(notices_.begin(), notices_.end());
  notices_.clear();
  // Handed over and zeroed under the same lock, so a loss is reported once.
  lost = lost_;
  lost_ = 0;
  return out;
}

}  // namespace snmp
