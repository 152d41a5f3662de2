/*
 * Keeps a table of unit states that engine events write and the Modbus server's thread reads by
 * unit id. ids_ leads from id to name and units_ from name to state, so a unit can change id
 * without losing its values. handle() updates both under mutex_, and find() copies a state out
 * under the same lock, so a request works on one consistent picture.
 */
#include "tools/modbus_tcp/unit_image.h"

#include <iostream>
#include <set>

namespace modbus_tcp {

bool assign_unit_ids(const site::SiteInfo& info, const std::map<std::string, int>& chosen,
                     std::map<int, std::string>& ids, std::string& error) {
  ids.clear();
  for (const auto& [name, id] : chosen) {
    if (info.find(name) == nullptr) {
      error = "unit_ids names \"" + name + "\", which is not a unit of the site";
      return false;
    }
    if (id < 1 || id > 247) {
      error = "unit_ids: " + std::to_string(id) + " for " + name + " is not 1..247";
      return false;
    }
  }
  for (size_t i = 0; i < info.units.size(); ++i) {
    const std::string& name = info.units[i].name;
    const auto c = chosen.find(name);
    // A chosen id does not shift the others: with units A and B and only B set to 1, A also gets 1
    // from its position and the two clash.
    const int id = c != chosen.end() ? c->second : static_cast<int>(i + 1);
    if (id > 247) {
      error = "unit " + name + " would have unit id " + std::to_string(id) +
              " (its position): give it one of 1..247 in unit_ids";
      return false;
    }
    if (!ids.emplace(id, name).second) {
      error = "units " + ids[id] + " and " + name + " would share unit id " + std::to_string(id) +
              ": give one of them another in unit_ids";
      return false;
    }
  }
  return true;
}

UnitImage::UnitImage(const site::SiteInfo& info, std::map<std::string, int> chosen)
    : chosen_(std::move(chosen)) {
  renumber(info);
}

// Takes no lock itself: handle() calls it with mutex_ held, and locking again would deadlock. The
// ids are worked out in a local map, since a failed assignment can leave it partly filled.
void UnitImage::renumber(const site::SiteInfo& info) {
  std::string error;
  std::map<int, std::string> ids;
  if (!assign_unit_ids(info, chosen_, ids, error)) {
    // A reload the ids no longer fit: the units keep the ids they had, new units go unanswered.
    std::cerr << "velmora-host: Modbus TCP: " << error << std::endl;
    return;
  }
  ids_ = std::move(ids);
  for (const auto& [id, name] : ids_)
    if (units_.count(name) == 0) units_[name].name = name;
}

void UnitImage::handle(const site::UnitEvent& e) {
  using K = site::UnitEvent::Kind;
  std::lock_guard<std::mutex> lock(mutex_);
  if (e.kind == K::unit_removed || e.kind == K::unit_added) {
    // A changed unit starts afresh, as its cycles do.
    units_.erase(e.unit);
    if (e.site) renumber(*e.site);
    return;
  }
  const auto found = units_.find(e.unit);
  if (found == units_.end()) return;
  UnitState& u = found->second;
  switch (e.kind) {
    case K::cycle_completed:
      u.online = true;
      u.have_good = true;
      u.last_good = e.time;
      if (e.values) u.values = e.values;
      break;
    case K::online: u.online = true; break;
    // The values and last_good stay, so the last good cycle is still known while the unit is
    // offline.
    case K::offline: u.online = false; break;
    default: break;
  }
}

bool UnitImage::find(int unit_id, UnitState& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto id = ids_.find(unit_id);
  if (id == ids_.end()) return false;
  const auto u = units_.find(id->second);
  if (u == units_.end()) return false;
  // The values are shared, not duplicated: a new cycle replaces the pointer rather than the
  // vector, so the caller's copy stays unchanged after the lock is released.
  out = u->second;
  return true;
}

std::string UnitImage::name_of(int unit_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto id = ids_.find(unit_id);
  return id == ids_.end() ? std::string() : id->second;
}

}  // namespace modbus_tcp
