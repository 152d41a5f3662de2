/*
 * Lays a snapshot of the site out as one flat list of object identifiers and values, and builds
 * the objects of a notification. The View constructor must add its entries in ascending order,
 * gateway scalars first and then the unit, value and alarm tables, because nothing sorts them
 * afterwards and both lookups bisect the list. The base put before each identifier comes from the
 * caller, and parse_oid checks one given as text.
 */
#include "tools/snmp/mib_view.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "tools/site/signal_catalog.h"
#include "tools/site/value_json.h"

namespace snmp {

const Oid& default_base() {
  static const Oid base = {1, 3, 6, 1, 4, 1, 32473};
  return base;
}

// Writes out only on success, so after a failure the caller's base is as it was.
bool parse_oid(const std::string& text, Oid& out, std::string& error) {
  Oid arcs;
  // One leading dot is accepted: ".1.3.6.1.4" reads the same as "1.3.6.1.4".
  size_t at = !text.empty() && text[0] == '.' ? 1 : 0;
  // The comparison is <= so that a trailing dot, as in "1.3.", still yields an empty last part and
  // is refused; empty text is refused the same way. Without a trailing dot, at ends one past the
  // size and the loop stops.
  while (at <= text.size()) {
    const size_t dot = std::min(text.find('.', at), text.size());
    const std::string part = text.substr(at, dot - at);
    // Ten digits hold 4294967295, the largest arc, and the length test comes first so that stoull
    // cannot overflow.
    if (part.empty() || part.size() > 10 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(part) > 4294967295ULL) {
      error = "'" + text.substr(0, 80) + "' is not an object identifier like 1.3.6.1.4.1.32473";
      return false;
    }
    arcs.push_back(std::stoul(part));
    at = dot + 1;
  }
  // Room is left for the deepest object under it: the value table's 6 arcs and its indexes.
  if (arcs.size() < 5 || arcs.size() > 100) {
    error = "'" + text.substr(0, 80) + "' must have 5..100 arcs";
    return false;
  }
  if (!(arcs[0] == 1 && arcs[1] == 3 && arcs[2] == 6 && arcs[3] == 1)) {
    error = "'" + text.substr(0, 80) + "' is not under 1.3.6.1 (internet)";
    return false;
  }
  out = std::move(arcs);
  return true;
}

std::string oid_text(const Oid& oid) {
  std::string s;
  for (unsigned long a : oid) s += (s.empty() ? "" : ".") + std::to_string(a);
  return s;
}

namespace {

Oid under(const Oid& base, std::initializer_list<unsigned long> tail) {
  Oid o = base;
  o.insert(o.end(), tail);
  return o;
}

Var text(std::string s) {
  // DisplayString's bound.
  if (s.size() > 255) s.resize(255);
  return {Var::Type::text, 0, std::move(s)};
}
Var integer(int64_t n, Var::Type type = Var::Type::integer) { return {type, n, ""}; }

// Prefers the English wording of a status text and falls back to the text itself when there is
// none; numbers and alarms go straight to value_text.
std::string english_value(const site::SignalInfo& s, const site::SignalValue& v) {
  if (s.kind == site::SignalKind::status && v.text != nullptr) {
    const char* english = site::english_text(s, v.text);
    if (english != nullptr) return english;
  }
  return site::value_text(s, v);
}

// The value times ten to its decimals, when that is a finite Integer32.
bool scaled(const site::SignalInfo& s, const site::SignalValue& v, int64_t& out) {
  const double n = site::value_number(s, v);
  if (!std::isfinite(n)) return false;
  // 24.4 with one decimal becomes 244. The rounding clears any binary fraction the multiplication
  // leaves, which the cast below would otherwise cut off, turning 243.999... into 243.
  const double x = std::round(n * std::pow(10.0, site::value_decimals(s)));
  // Tested while still a double: the result must fit Integer32 before it is narrowed.
  if (x < INT_MIN || x > INT_MAX) return false;
  out = static_cast<int64_t>(x);
  return true;
}

}  // namespace

View::View(const Snapshot& snap, const Oid& base, const std::string& version) {
  using namespace arcs;
  auto add = [this](Oid oid, Var v) { entries_.push_back({std::move(oid), std::move(v)}); };
  const auto& catalog = site::signal_catalog();
  int online = 0;
  for (const UnitSnapshot& u : snap.units) online += u.online ? 1 : 0;
  add(under(base, {kObjects, kGateway, gw_name, 0}), text(snap.site));
  add(under(base, {kObjects, kGateway, gw_version, 0}), text(version));
  add(under(base, {kObjects, kGateway, gw_units_online, 0}), integer(online, Var::Type::gauge));
  add(under(base, {kObjects, kGateway, gw_units, 0}),
      integer(static_cast<int64_t>(snap.units.size()), Var::Type::gauge));

  const unsigned long n = snap.units.size();
  // The column is the outer loop because a table's identifiers sort by column before row: all
  // units' cells of column c come before the first of c + 1. Swapping the loops would break the
  // order the lookups need.
  for (unsigned long c = unit_name; c <= unit_last_good; ++c)
    for (unsigned long i = 0; i < n; ++i) {
      const UnitSnapshot& u = snap.units[i];
      Var v;
      switch (c) {
        case unit_name: v = text(u.name); break;
        case unit_line: v = text(u.line); break;
        case unit_slave: v = integer(u.slave); break;
        case unit_online: v = integer(u.online ? 1 : 2); break;  // TruthValue
        case unit_cycles_completed: v = integer(u.completed, Var::Type::counter); break;
        case unit_cycles_broken: v = integer(u.broken, Var::Type::counter); break;
        default: v = integer(std::clamp<int64_t>(u.last_good_s, 0, UINT32_MAX), Var::Type::unsigned32);
      }
      // The 1 is the table's entry arc. Rows count from 1 by position in the snapshot, so units[0]
      // is row 1.
      add(under(base, {kObjects, kUnitTable, 1, c, i + 1}), std::move(v));
    }

  for (unsigned long c = value_id; c <= value_unit; ++c)
    for (unsigned long i = 0; i < n; ++i) {
      const auto& values = snap.units[i].values;
      if (!values) continue;  // no good cycle yet: no rows
      // p indexes both the values and the catalogue, so the shorter of the two ends the loop.
      for (size_t p = 0; p < values->size() && p < catalog.size(); ++p) {
        const site::SignalInfo& s = catalog[p];
        const site::SignalValue& x = (*values)[p];
        Var v;
        switch (c) {
          case value_id: v = text(s.id); break;
          case value_label: v = text(s.label); break;
          case value_integer: {
            int64_t k = 0;
            // This continue belongs to the point loop, so the add below is skipped too; the point
            // keeps its cells in the other columns.
            if (!scaled(s, x, k)) continue;  // a status point or no reading: left out
            v = integer(k);
            break;
          }
          // The qualifier matters: a bare value_decimals here is the column number from arcs, not
          // the function.
          case value_decimals: v = integer(site::value_decimals(s)); break;
          case value_text: v = text(english_value(s, x)); break;
          default: v = text(s.unit);
        }
        // Indexed by unit and then point, both from 1: the second unit's first point ends in 2.1.
        add(under(base, {kObjects, kValueTable, 1, c, i + 1, p + 1}), std::move(v));
      }
    }

  // Relies on each unit's alarms being listed by ascending point, or the rows would be out of
  // order.
  for (unsigned long c = alarm_id; c <= alarm_raised; ++c)
    for (unsigned long i = 0; i < n; ++i)
      for (const auto& [p, raised] : snap.units[i].alarms) {
        if (p < 0 || static_cast<size_t>(p) >= catalog.size()) continue;
        const site::SignalInfo& s = catalog[p];
        Var v = c == alarm_id      ? text(s.id)
                : c == alarm_label ? text(s.label)
                                   : integer(std::clamp<int64_t>(raised, 0, UINT32_MAX), Var::Type::unsigned32);
        // The unit and point indexes match the value table's, so an alarm row leads to the same
        // point's value there.
        add(under(base, {kObjects, kAlarmTable, 1, c, i + 1, static_cast<unsigned long>(p) + 1}),
            std::move(v));
      }
}

// lower_bound stops at the first entry not below oid, which may be a later one, hence the equality
// test. The pointer is into entries_ and is good only while this view is neither replaced nor
// destroyed.
const Entry* View::get(const Oid& oid) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), oid,
                                   [](const Entry& e, const Oid& o) { return e.oid < o; });
  return it != entries_.end() && it->oid == oid ? &*it : nullptr;
}

// The entry strictly after oid, which need not exist itself: a table's bare prefix sorts before
// its longer cells, so asking with it gives the first cell. Null means oid is at or past the last
// entry.
const Entry* View::next(const Oid& oid) const {
  const auto it = std::upper_bound(entries_.begin(), entries_.end(), oid,
                                   [](const Oid& o, const Entry& e) { return o < e.oid; });
  return it != entries_.end() ? &*it : nullptr;
}

NoticeVars notice_vars(const Notice& notice, const Oid& base) {
  using namespace arcs;
  NoticeVars out;
  unsigned long which = notice_alarm_raised;
  switch (notice.kind) {
    case Notice::Kind::alarm_raised: which = notice_alarm_raised; break;
    case Notice::Kind::alarm_cleared: which = notice_alarm_cleared; break;
    case Notice::Kind::unit_offline: which = notice_unit_offline; break;
    case Notice::Kind::unit_online: which = notice_unit_online; break;
  }
  out.trap_oid = under(base, {kNotifications, which});
  out.objects.push_back({under(base, {kObjects, kNotifyObjects, notify_unit, 0}), text(notice.unit)});
  const auto& catalog = site::signal_catalog();
  // A notice whose point is outside the catalogue, such as a negative one, carries just the unit
  // and the time.
  if (notice.point >= 0 && static_cast<size_t>(notice.point) < catalog.size()) {
    const site::SignalInfo& s = catalog[notice.point];
    out.objects.push_back({under(base, {kObjects, kNotifyObjects, notify_point_id, 0}), text(s.id)});
    out.objects.push_back({under(base, {kObjects, kNotifyObjects, notify_point_label, 0}), text(s.label)});
  }
  // Held to what Unsigned32 can carry: a negative time becomes 0 and one past 4294967295 stays at
  // that limit.
  out.objects.push_back({under(base, {kObjects, kNotifyObjects, notify_time, 0}),
                         integer(std::clamp<int64_t>(notice.time_s, 0, UINT32_MAX), Var::Type::unsigned32)});
  return out;
}

}  // namespace snmp
