#pragma once
#include <memory>
#include <vector>

#include "tools/site/signal_catalog.h"
#include "tools/site/unit_event.h"

// The alarm points standing after a completed cycle, as every face takes them: the engine's own
// list (the same truth as its alarm events). A cycle event without that list (from an engine
// that does not send it) is read from its record's alarm points. Null when the event tells
// neither.
namespace alarm_log {

// `decoded`: the record's values where the face decoded them itself (an event without them).
inline std::shared_ptr<const std::vector<int>> active_alarms(
    const site::UnitEvent& e, const std::vector<site::SignalValue>* decoded = nullptr) {
  if (e.kind != site::UnitEvent::Kind::cycle_completed) return nullptr;
  if (e.active_alarms) return e.active_alarms;
  const auto& catalog = site::signal_catalog();
  const std::vector<site::SignalValue>* values = e.values ? e.values.get() : decoded;
  if (values == nullptr || values->size() != catalog.size()) return nullptr;
  auto active = std::make_shared<std::vector<int>>();
  for (size_t i = 0; i < catalog.size(); ++i)
    if (catalog[i].kind == site::SignalKind::alarm && (*values)[i].number != 0)
      active->push_back(static_cast<int>(i));
  return active;
}

}  // namespace alarm_log
