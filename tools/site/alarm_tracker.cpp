/*
 * Compares each alarm point of a cycle's record with the state kept from the call before and
 * appends an event for every difference. The list of standing points is rebuilt only when
 * something changed, so callers otherwise get the same pointer back.
 */
#include "tools/site/alarm_tracker.h"

namespace site {

std::shared_ptr<const std::vector<int>> AlarmTracker::update(const uint8_t* record,
                                                             const UnitEvent& cycle,
                                                             std::vector<UnitEvent>& transitions) {
  const auto& catalog = signal_catalog();
  const std::vector<int>& points = alarm_indexes();
  // On the first call every point counts as not raised, so alarms already standing then are
  // reported as raised.
  if (raised_.size() != points.size()) raised_.assign(points.size(), false);
  bool changed = false;
  for (size_t k = 0; k < points.size(); ++k) {
    const SignalInfo& s = catalog[static_cast<size_t>(points[k])];
    const bool now = alarm_standing(s, record);
    if (now == raised_[k]) continue;
    raised_[k] = now;
    changed = true;
    UnitEvent e;
    e.kind = UnitEvent::Kind::alarm;
    e.unit = cycle.unit;
    e.cycle = cycle.cycle;
    e.time = cycle.time;
    e.raised = now;
    e.alarm_name = s.name;
    e.alarm_id = s.id;
    e.alarm_label = s.label;
    e.alarm_index = points[k];
    e.seq = ++seq_;
    transitions.push_back(std::move(e));
  }
  // A new list replaces the old one, so whoever still holds the earlier pointer keeps an unchanged
  // snapshot.
  if (changed) {
    auto standing = std::make_shared<std::vector<int>>();
    for (size_t k = 0; k < points.size(); ++k)
      if (raised_[k]) standing->push_back(points[k]);
    standing_ = std::move(standing);
  }
  return standing_;
}

}  // namespace site
