#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/site/unit_event.h"

// The Modbus TCP face's picture of the site: each unit's latest values and whether it answers,
// kept from the engine's events, under the unit id a building system addresses it by. Requests
// are answered from it: a request on the TCP side never becomes one on the line.
namespace modbus_tcp {

struct UnitState {
  std::string name;
  bool online = false;
  bool have_good = false;
  site::WallClock::time_point last_good;
  std::shared_ptr<const std::vector<site::SignalValue>> values;  // catalog order
};

// Unit ids: `chosen` by unit name, else the unit's position in the site counted from 1. False
// with the reason when two units would share an id or an id is not 1..247.
bool assign_unit_ids(const site::SiteInfo& info, const std::map<std::string, int>& chosen,
                     std::map<int, std::string>& ids, std::string& error);

class UnitImage : public site::Output {
 public:
  UnitImage(const site::SiteInfo& info, std::map<std::string, int> chosen);

  void handle(const site::UnitEvent& event) override;

  // The unit under `unit_id` as it stands; false when no unit has that id.
  bool find(int unit_id, UnitState& out) const;
  // The unit's name under `unit_id`, "" when none.
  std::string name_of(int unit_id) const;

 private:
  void renumber(const site::SiteInfo& info);

  std::map<std::string, int> chosen_;
  mutable std::mutex mutex_;
  std::map<int, std::string> ids_;
  std::map<std::string, UnitState> units_;
};

}  // namespace modbus_tcp
