// Units that leave and join a running line (a reloaded site file), between two of its cycles.
#include <algorithm>

#include "tools/site/line_unit.h"

namespace site {

bool LineScheduler::change_units(UnitChange change, std::string& error) {
  ChangeRequest request;
  request.change = std::move(change);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_) {
      change_ = &request;
      wake_.notify_all();
      changed_.wait(lock, [&] { return request.done || !running_; });
      if (change_ == &request) change_ = nullptr;
    }
  }
  if (!request.done) apply(request);  // the line's thread has ended: nobody else drives it
  error = request.error;
  return request.ok;
}

void LineScheduler::apply(ChangeRequest& request) {
  UnitChange& change = request.change;
  auto told = [&](UnitEvent::Kind kind, const std::string& unit) {
    UnitEvent e;
    e.kind = kind;
    e.unit = unit;
    e.time = WallClock::now();
    e.site = change.site;
    if (kind == UnitEvent::Kind::unit_removed)
      e.reason = std::find(change.changed.begin(), change.changed.end(), unit) !=
                         change.changed.end()
                     ? "changed"
                     : "removed";
    publish_(std::move(e));
  };
  for (const std::string& name : change.remove) {
    std::shared_ptr<Unit> leaving;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = std::find_if(units_.begin(), units_.end(),
                             [&](const auto& u) { return u->config.name == name; });
      if (it == units_.end()) continue;
      leaving = std::move(*it);
      units_.erase(it);
    }
    // Its history file is free at once: a changed unit may go on writing to the same one.
    leaving->sink->set_history(nullptr);
    leaving->history.reset();
    told(UnitEvent::Kind::unit_removed, name);
    // Nothing on the line refers to it any more (no cycle is under way; a command queued for it
    // finds no unit): freed here, or by the last holder of its device.
    leaving.reset();
  }
  if (change.between) change.between();
  const Clock::time_point now = Clock::now();
  for (const UnitConfig& config : change.add) {
    auto unit = std::make_shared<Unit>();
    unit->config = config;
    std::string error;
    const bool ok = open_history(*unit, error) && setup_unit(*unit, error);
    if (!ok) {
      request.ok = false;
      request.error += (request.error.empty() ? "" : "; ") + config.name + ": " + error;
      continue;
    }
    unit->due = now;
    told(UnitEvent::Kind::unit_added, config.name);
    std::lock_guard<std::mutex> lock(mutex_);
    units_.push_back(std::move(unit));
  }
}

}  // namespace site
