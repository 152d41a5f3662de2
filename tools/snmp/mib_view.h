#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/snmp/snmp_image.h"

// The objects of VELMORA-MIB as one ordered list, worked out from a snapshot of the site: what
// the agent answers Get and GetNext from. Free of the SNMP library, so that the layout is tested
// on its own.
namespace snmp {

using Oid = std::vector<unsigned long>;

// The default base of the subtree: under the enterprise number set aside for documentation
// (1.3.6.1.4.1.32473) itself, so that it never collides with a vendor's; a site sets its own.
const Oid& default_base();
// "1.3.6.1.4.1.32473" (a leading dot allowed) -> arcs; false with the reason when it is not
// 2..100 decimal arcs, or not under 1.3.6.1.
bool parse_oid(const std::string& text, Oid& out, std::string& error);
std::string oid_text(const Oid& oid);

// Where things are under the base (each a suffix of it).
namespace arcs {
constexpr unsigned long kNotifications = 0;  // base.0.N
constexpr unsigned long kObjects = 1;
constexpr unsigned long kGateway = 1;     // base.1.1.N.0
constexpr unsigned long kUnitTable = 2;   // base.1.2.1.COLUMN.UNIT
constexpr unsigned long kValueTable = 3;  // base.1.3.1.COLUMN.UNIT.POINT
constexpr unsigned long kAlarmTable = 4;  // base.1.4.1.COLUMN.UNIT.POINT
constexpr unsigned long kNotifyObjects = 5;  // base.1.5.N (sent with notifications, .0)

enum Gateway : unsigned long { gw_name = 1, gw_version, gw_units_online, gw_units };
enum UnitColumn : unsigned long {
  unit_name = 2, unit_line, unit_slave, unit_online, unit_cycles_completed, unit_cycles_broken,
  unit_last_good
};
enum ValueColumn : unsigned long {
  value_id = 2, value_label, value_integer, value_decimals, value_text, value_unit
};
enum AlarmColumn : unsigned long { alarm_id = 2, alarm_label, alarm_raised };
enum NotifyObject : unsigned long { notify_unit = 1, notify_point_id, notify_point_label, notify_time };
enum Notification : unsigned long {
  notice_alarm_raised = 1, notice_alarm_cleared, notice_unit_offline, notice_unit_online
};
}  // namespace arcs

struct Var {
  enum class Type { integer, text, gauge, counter, unsigned32 };
  Type type = Type::integer;
  int64_t number = 0;
  std::string text;
};

struct Entry {
  Oid oid;
  Var value;
};

class View {
 public:
  View() = default;
  View(const Snapshot& snapshot, const Oid& base, const std::string& version);

  // The object at exactly `oid`, nullptr when there is none.
  const Entry* get(const Oid& oid) const;
  // The first object after `oid` in the subtree, nullptr past the last.
  const Entry* next(const Oid& oid) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;  // in OID order
};

// A notification's OID and its objects, as sent.
struct NoticeVars {
  Oid trap_oid;
  std::vector<Entry> objects;
};
NoticeVars notice_vars(const Notice& notice, const Oid& base);

}  // namespace snmp
