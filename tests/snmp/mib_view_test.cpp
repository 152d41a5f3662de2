// The SNMP face's objects as worked out from the site's state, and its picture of the site kept
// from the engine's events: in process, without the SNMP library.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/site/signal_catalog.h"
#include "tools/site/value_json.h"
#include "tools/snmp/face.h"
#include "tools/snmp/mib_view.h"
#include "tools/snmp/snmp_image.h"

namespace {

using snmp::Oid;

// Tests name objects by their arcs below a base. The base is copied, so one base serves many
// lookups: at(b, {1, 1, 1, 0}) is b with those four arcs appended.
Oid at(const Oid& base, std::initializer_list<unsigned long> tail) {
  Oid o = base;
  o.insert(o.end(), tail);
  return o;
}

// The order here fixes the unit index in the tables: crac-1 is unit 1 and crac-2 is unit 2. Their
// slave numbers differ (3 and 7), so a row built from the wrong unit shows.
site::SiteInfo two_units() {
  site::SiteInfo info;
  info.name = "hall-t";
  info.units = {{"crac-1", "/dev/ttyUSB0", 3, 1, ""}, {"crac-2", "/dev/ttyUSB1", 7, 1, ""}};
  return info;
}

// The result is a zero-based place in the catalogue, while the tables count points from 1, so
// callers add 1 when they build an OID. An unknown id fails the test but still returns the
// negative index, as a function with a result cannot use ASSERT.
int point(const char* id) {
  const int p = site::find_signal(id);
  EXPECT_GE(p, 0) << id;
  return p;
}

// Every point's value zero, a few set.
std::shared_ptr<std::vector<site::SignalValue>> values_with(
    const std::vector<std::pair<const char*, double>>& set) {
  // One slot for each point of the catalogue, in catalogue order, since values are matched to
  // points by position alone.
  auto v = std::make_shared<std::vector<site::SignalValue>>(site::signal_catalog().size());
  for (const auto& [id, number] : set) (*v)[point(id)].number = number;
  return v;
}

// The time is given in whole seconds from the clock's epoch, so tests can compare it directly with
// the snapshot's times. Values, site and alarm list are left for the caller to fill in where a
// case needs them.
site::UnitEvent event(site::UnitEvent::Kind kind, const std::string& unit, long seconds) {
  site::UnitEvent e;
  e.kind = kind;
  e.unit = unit;
  e.time = site::WallClock::time_point(std::chrono::seconds(seconds));
  return e;
}

// The point is given both by index and by id, and the two must agree; deriving the index from the
// id keeps them so.
site::UnitEvent alarm(const std::string& unit, const char* id, bool raised, long seconds) {
  site::UnitEvent e = event(site::UnitEvent::Kind::alarm, unit, seconds);
  e.raised = raised;
  e.alarm_index = point(id);
  e.alarm_id = id;
  return e;
}

// The first analogue point with the given decimals, for the value table's cases.
int analogue_with_decimals(int decimals) {
  const auto& catalog = site::signal_catalog();
  for (size_t i = 0; i < catalog.size(); ++i)
    if (catalog[i].kind == site::SignalKind::analogue && site::value_decimals(catalog[i]) == decimals)
      return static_cast<int>(i);
  // No such point in the catalogue: the caller must check for -1 before using it as an index.
  return -1;
}

}  // namespace

// The objects come in OID order with no two alike, and GetNext walks them all from the base and
// ends past the last: what a manager's walk relies on.
TEST(SnmpView, EntriesAreInOrderAndWalkEnds) {
  snmp::SnmpImage image(two_units());
  // Only crac-2 gets a good cycle, while both units get an alarm, crac-2's first. Events thus
  // arrive in another order than their OIDs, and the view has to sort out the order itself.
  site::UnitEvent done = event(site::UnitEvent::Kind::cycle_completed, "crac-2", 1000);
  done.values = values_with({{"indoor.return_air_temp_avg", 23.7}});
  image.handle(done);
  image.handle(alarm("crac-2", "indoor.smoke", true, 1001));
  image.handle(alarm("crac-1", "indoor.smoke", true, 1002));
  // The second base shows that the view puts its objects under whatever base it is given.
  for (const Oid& base : {snmp::default_base(), Oid{1, 3, 6, 1, 4, 1, 99, 7, 1}}) {
    const snmp::View view(image.snapshot(), base, "9.9");
    const auto& e = view.entries();
    ASSERT_GT(e.size(), site::signal_catalog().size());
    // Vectors compare arc by arc, with a prefix before its extensions, which is the order SNMP
    // walks in. Strictly less also rules out duplicates.
    for (size_t i = 1; i < e.size(); ++i) ASSERT_LT(e[i - 1].oid, e[i].oid) << snmp::oid_text(e[i].oid);
    for (const auto& x : e) ASSERT_TRUE(std::equal(base.begin(), base.end(), x.oid.begin()));
    size_t walked = 0;
    // The base is no object itself, so the first step must land on the first entry. Each later
    // step starts from the OID just returned; a skipped or repeated entry would make the count
    // differ from the list's size.
    for (const snmp::Entry* x = view.next(base); x != nullptr; x = view.next(x->oid)) ++walked;
    EXPECT_EQ(walked, e.size());
    EXPECT_EQ(view.next(e.back().oid), nullptr);
    EXPECT_EQ(view.get(at(base, {1, 1, 1})), nullptr);  // a node, not an object
    // A scalar is read at its instance, the object's OID with a final 0; the same OID without the
    // 0 finds nothing, as checked just above.
    EXPECT_EQ(view.get(at(base, {1, 1, 1, 0}))->value.text, "hall-t");
    EXPECT_EQ(view.get(at(base, {1, 1, 2, 0}))->value.text, "9.9");
  }
}

// A point's row: id, label, the value scaled by its decimals and as text, its unit; a status
// point has no integer, and a unit before its first good cycle has no rows.
TEST(SnmpView, ValueRowsFollowThePointsPrecision) {
  struct Case {
    int point;
    double number;
  };
  // The cases cover a negative number, one with more digits than its point shows, points with no
  // decimals and with two, and an alarm point, which has an integer just as an analogue one does.
  const std::vector<Case> cases = {
      {point("indoor.return_air_temp_avg"), 23.7},
      {point("indoor.return_air_temp_avg"), -4.25},
      {analogue_with_decimals(0), 1203},
      {analogue_with_decimals(2), 1.236},
      {point("indoor.smoke"), 1},
  };
  const auto& catalog = site::signal_catalog();
  for (const Case& c : cases) {
    // Stops before the catalogue is indexed with -1, should it have no analogue point with the
    // wanted decimals.
    ASSERT_GE(c.point, 0);
    const site::SignalInfo& s = catalog[c.point];
    snmp::SnmpImage image(two_units());
    site::UnitEvent done = event(site::UnitEvent::Kind::cycle_completed, "crac-2", 1000);
    done.values = values_with({{s.id, c.number}});
    image.handle(done);
    const Oid& b = snmp::default_base();
    const snmp::View view(image.snapshot(), b, "1");
    // Rows count points from 1. The lookups below end in column, unit index, point index, and the
    // 2 in them is crac-2.
    const unsigned long p = c.point + 1;
    using namespace snmp::arcs;
    const snmp::Entry* integer = view.get(at(b, {1, 3, 1, value_integer, 2, p}));
    const snmp::Entry* decimals = view.get(at(b, {1, 3, 1, value_decimals, 2, p}));
    const snmp::Entry* text = view.get(at(b, {1, 3, 1, value_text, 2, p}));
    // All three are dereferenced below, so a missing one has to end the test here.
    ASSERT_TRUE(integer && decimals && text) << s.id;
    EXPECT_EQ(view.get(at(b, {1, 3, 1, value_id, 2, p}))->value.text, s.id);
    EXPECT_EQ(view.get(at(b, {1, 3, 1, value_label, 2, p}))->value.text, s.label);
    EXPECT_EQ(view.get(at(b, {1, 3, 1, value_unit, 2, p}))->value.text, s.unit);
    // The text is the one every face writes; the integer is it without its decimal point.
    site::SignalValue v;
    v.number = c.number;
    // The expected text comes from value_text and not from a literal, so the case for -4.25 does
    // not depend on how a half is rounded.
    EXPECT_EQ(text->value.text, site::value_text(s, v));
    std::string digits = text->value.text;
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    // For 23.7 shown as "23.7" the digits are "237", so the integer is 237. A minus sign stays in
    // the string and so in the number.
    EXPECT_EQ(integer->value.number, std::stol(digits)) << s.id;
    const size_t dot = text->value.text.find('.');
    // The decimals are the characters after the point: "23.7" has length 4 and its point at 2,
    // giving 4 - 2 - 1 = 1. A text with no point, such as "1203", gives 0.
    EXPECT_EQ(decimals->value.number, dot == std::string::npos ? 0 : static_cast<long>(text->value.text.size() - dot - 1));
    // crac-1 has had no good cycle.
    EXPECT_EQ(view.get(at(b, {1, 3, 1, value_text, 1, p})), nullptr);
  }
  // A status point: its state in English, no integer.
  for (size_t i = 0; i < catalog.size(); ++i) {
    if (catalog[i].kind != site::SignalKind::status) continue;
    snmp::SnmpImage image(two_units());
    site::UnitEvent done = event(site::UnitEvent::Kind::cycle_completed, "crac-1", 1000);
    // All values are zero here, so the row's text must be present for a zero state too.
    done.values = values_with({});
    image.handle(done);
    const snmp::View view(image.snapshot(), snmp::default_base(), "1");
    using namespace snmp::arcs;
    EXPECT_EQ(view.get(at(snmp::default_base(), {1, 3, 1, value_integer, 1, i + 1})), nullptr);
    EXPECT_NE(view.get(at(snmp::default_base(), {1, 3, 1, value_text, 1, i + 1})), nullptr);
    // The first status point stands for the others.
    break;
  }
}

// The unit table and the alarms: counters, online state, the standing alarms with their raised
// time, and the notices queued for each transition.
TEST(SnmpImage, KeepsUnitsAlarmsAndNotices) {
  using K = site::UnitEvent::Kind;
  snmp::SnmpImage image(two_units());
  int woken = 0;
  // Set before the first event, so that the count covers each notice queued below.
  image.set_wake([&woken] { ++woken; });
  site::UnitEvent done = event(K::cycle_completed, "crac-1", 1000);
  done.values = values_with({});
  image.handle(done);
  image.handle(event(K::online, "crac-1", 1000));
  image.handle(event(K::cycle_broken, "crac-2", 1001));
  image.handle(alarm("crac-1", "indoor.smoke", true, 1002));
  image.handle(alarm("crac-1", "indoor.water_leak", true, 1003));
  image.handle(alarm("crac-1", "indoor.smoke", false, 1004));
  image.handle(event(K::offline, "crac-2", 1005));
  image.handle(event(K::cycle_completed, "nobody", 1006));  // not of the site: no effect

  const snmp::Snapshot s = image.snapshot();
  ASSERT_EQ(s.units.size(), 2u);
  EXPECT_EQ(s.units[0].completed, 1u);
  EXPECT_TRUE(s.units[0].online);
  EXPECT_EQ(s.units[0].last_good_s, 1000);
  EXPECT_EQ(s.units[1].broken, 1u);
  EXPECT_FALSE(s.units[1].online);
  // Smoke was raised and then cleared, so it is gone; the leak still stands, under its catalogue
  // index and with the second it was raised.
  EXPECT_EQ(s.units[0].alarms, (std::map<int, int64_t>{{point("indoor.water_leak"), 1003}}));

  using namespace snmp::arcs;
  const Oid& b = snmp::default_base();
  const snmp::View view(s, b, "1");
  const unsigned long leak = point("indoor.water_leak") + 1;
  EXPECT_EQ(view.get(at(b, {1, 4, 1, alarm_id, 1, leak}))->value.text, "indoor.water_leak");
  EXPECT_EQ(view.get(at(b, {1, 4, 1, alarm_raised, 1, leak}))->value.number, 1003);
  EXPECT_EQ(view.get(at(b, {1, 4, 1, alarm_id, 1, point("indoor.smoke") + 1ul})), nullptr);
  EXPECT_EQ(view.get(at(b, {1, 2, 1, unit_online, 1}))->value.number, 1);  // true
  // SNMP's TruthValue has 1 for true and 2 for false, so a plain bool written as 0 would be wrong.
  EXPECT_EQ(view.get(at(b, {1, 2, 1, unit_online, 2}))->value.number, 2);  // false
  EXPECT_EQ(view.get(at(b, {1, 2, 1, unit_slave, 2}))->value.number, 7);
  // crac-2 went offline, which leaves one of the two units online.
  EXPECT_EQ(view.get(at(b, {1, 1, gw_units_online, 0}))->value.number, 1);

  // Starts at -1 so that the 0 expected below must have been written by take_notices.
  long lost = -1;
  const std::vector<snmp::Notice> notices = image.take_notices(lost);
  EXPECT_EQ(lost, 0);
  using N = snmp::Notice::Kind;
  std::vector<std::pair<N, std::string>> got;
  for (const auto& n : notices) got.emplace_back(n.kind, n.unit);
  // Notices come out in the order of their events. The completed and broken cycles and the unknown
  // unit's event leave none.
  EXPECT_EQ(got, (std::vector<std::pair<N, std::string>>{{N::unit_online, "crac-1"},
                                                         {N::alarm_raised, "crac-1"},
                                                         {N::alarm_raised, "crac-1"},
                                                         {N::alarm_cleared, "crac-1"},
                                                         {N::unit_offline, "crac-2"}}));
  // One wake for each of the five notices: eight events were handled, and the three without a
  // notice did not wake anyone.
  EXPECT_EQ(woken, 5);
  // Taking the notices empties the queue, so none is sent twice.
  EXPECT_TRUE(image.take_notices(lost).empty());

  // The engine's list after a cycle mends a lost transition, keeping a raised time it knew.
  site::UnitEvent next = event(K::cycle_completed, "crac-1", 2000);
  // The list holds catalogue indexes of the alarms that stand after the cycle. Smoke is in it
  // though last seen cleared, so it is added with this event's time, 2000; the leak was known and
  // keeps 1003.
  next.active_alarms = std::make_shared<std::vector<int>>(
      std::vector<int>{point("indoor.smoke"), point("indoor.water_leak")});
  image.handle(next);
  EXPECT_EQ(image.snapshot().units[0].alarms,
            (std::map<int, int64_t>{{point("indoor.smoke"), 2000}, {point("indoor.water_leak"), 1003}}));
}

// Notices are bounded: past the bound the oldest go, and how many is told.
TEST(SnmpImage, NoticesAreBounded) {
  snmp::SnmpImage image(two_units());
  const size_t sent = snmp::SnmpImage::kMaxNotices + 10;
  // Raised and cleared take turns, so each event is a real change of state, and the times run up
  // by one to tell which notices were kept.
  for (size_t i = 0; i < sent; ++i) image.handle(alarm("crac-2", "indoor.smoke", i % 2 == 0, 1000 + i));
  long lost = 0;
  const auto notices = image.take_notices(lost);
  EXPECT_EQ(notices.size(), snmp::SnmpImage::kMaxNotices);
  EXPECT_EQ(lost, 10);
  // The events with i from 0 to 9 were dropped, so the oldest one kept has i = 10 and time 1000 +
  // 10.
  EXPECT_EQ(notices.front().time_s, 1010);
  EXPECT_EQ(notices.back().time_s, static_cast<int64_t>(1000 + sent - 1));
}

// Each notification's OID under the base, and what it carries.
TEST(SnmpView, NotificationsCarryUnitPointAndTime) {
  using N = snmp::Notice::Kind;
  using namespace snmp::arcs;
  const Oid base = {1, 3, 6, 1, 4, 1, 99, 7};
  const int smoke = point("indoor.smoke");
  struct Case {
    snmp::Notice notice;
    unsigned long trap;
    std::vector<std::string> texts;
  };
  // Notices about a unit have no point, hence the -1, and must carry neither id nor label.
  const std::vector<Case> cases = {
      {{N::alarm_raised, "crac-2", smoke, 1700000000}, notice_alarm_raised,
       {"crac-2", "indoor.smoke", site::signal_catalog()[smoke].label}},
      {{N::alarm_cleared, "crac-2", smoke, 1700000001}, notice_alarm_cleared,
       {"crac-2", "indoor.smoke", site::signal_catalog()[smoke].label}},
      {{N::unit_offline, "crac-1", -1, 1700000002}, notice_unit_offline, {"crac-1"}},
      {{N::unit_online, "crac-1", -1, 1700000003}, notice_unit_online, {"crac-1"}},
  };
  for (const Case& c : cases) {
    const snmp::NoticeVars v = snmp::notice_vars(c.notice, base);
    // Notifications stand under arc 0 of the base, and the objects they carry under arc 1.
    EXPECT_EQ(v.trap_oid, at(base, {0, c.trap}));
    // The time comes last, after the texts: an alarm carries four objects (unit, id, label, time),
    // a unit's own notice two.
    ASSERT_EQ(v.objects.size(), c.texts.size() + 1);
    for (size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(v.objects[i].value.text, c.texts[i]);
    EXPECT_EQ(v.objects.back().oid, at(base, {1, 5, notify_time, 0}));
    EXPECT_EQ(v.objects.back().value.number, c.notice.time_s);
  }
}

// Both checks work on the setting's text alone, with no agent running, and return whether it is
// accepted, with the reason for a refusal in error.
TEST(SnmpSettings, BaseOidAndAgentxSocket) {
  struct OidCase {
    const char* text;
    bool ok;
  };
  for (const OidCase& c : std::vector<OidCase>{{"1.3.6.1.4.1.32473", true},
                                               {".1.3.6.1.4.1.99.1.2", true},
                                               {"1.3.6.1", false},
                                               {"2.3.6.1.4.1", false},
                                               {"1.3.6.1.4.1.", false},
                                               {"1.3.6.1.4.x", false},
                                               {"1.3.6.1.4.1.99999999999", false},
                                               {"", false}}) {
    Oid out;
    std::string error;
    EXPECT_EQ(snmp::parse_oid(c.text, out, error), c.ok) << c.text << ": " << error;
    if (c.ok) {
      // oid_text writes no leading dot, so both sides are brought to the dotted form before they
      // are compared.
      EXPECT_EQ("." + snmp::oid_text(out), c.text[0] == '.' ? c.text : std::string(".") + c.text);
    }
  }
  struct SocketCase {
    std::string socket;
    bool ok;
  };
  for (const SocketCase& c : std::vector<SocketCase>{{"/var/agentx/master", true},
                                                     {"unix:/run/agentx.sock", true},
                                                     {"tcp:127.0.0.1:705", true},
                                                     {"tcp:localhost:705", true},
                                                     {"tcp:0.0.0.0:705", false},
                                                     {"tcp:10.0.0.1:705", false},
                                                     {"tcp:127.0.0.1:99999", false},
                                                     {"agentx.sock", false},
                                                     {"/" + std::string(200, 'a'), false}}) {
    std::string error;
    EXPECT_EQ(snmp::check_agentx(c.socket, error), c.ok) << c.socket << ": " << error;
  }
}

// A reloaded site file: the tables follow its units in its order, a kept unit keeps its state, a
// removed one goes, and a changed or added one starts afresh.
TEST(SnmpImage, FollowsAReloadedSite) {
  using K = site::UnitEvent::Kind;
  snmp::SnmpImage image(two_units());
  // Gives both units a count of 1, so that kept and fresh state can be told apart later.
  for (const char* unit : {"crac-1", "crac-2"}) image.handle(event(K::cycle_completed, unit, 1000));
  image.handle(alarm("crac-2", "indoor.smoke", true, 1001));

  auto only_crac2 = std::make_shared<site::SiteInfo>(two_units());
  only_crac2->units.erase(only_crac2->units.begin());
  site::UnitEvent removed = event(K::unit_removed, "crac-1", 1002);
  // The event carries the whole new site besides the name of the unit that went; the image takes
  // its units and their order from it.
  removed.site = only_crac2;
  image.handle(removed);
  snmp::Snapshot s = image.snapshot();
  ASSERT_EQ(s.units.size(), 1u);
  // crac-2 moves from the second place to the first with its count and its alarm: state follows
  // the unit's name, not its position.
  EXPECT_EQ(s.units[0].name, "crac-2");
  EXPECT_EQ(s.units[0].completed, 1u);
  EXPECT_EQ(s.units[0].alarms.size(), 1u);

  // crac-2 changed (removed, then added again with its new settings) and crac-3 added.
  auto next = std::make_shared<site::SiteInfo>(*only_crac2);
  next->units[0].slave = 9;
  next->units.push_back({"crac-3", "/dev/ttyUSB2", 4, 1, ""});
  // All three events carry the same final site, so crac-2 is already listed there, with its new
  // slave number, when its removal is handled.
  for (const auto& [kind, unit] : std::vector<std::pair<K, std::string>>{
           {K::unit_removed, "crac-2"}, {K::unit_added, "crac-2"}, {K::unit_added, "crac-3"}}) {
    site::UnitEvent e = event(kind, unit, 1003);
    e.site = next;
    image.handle(e);
  }
  s = image.snapshot();
  ASSERT_EQ(s.units.size(), 2u);
  EXPECT_EQ(s.units[0].name, "crac-2");
  EXPECT_EQ(s.units[0].slave, 9);
  // The count of 1 and the smoke alarm belonged to the unit as it was before the change and must
  // not survive it.
  EXPECT_EQ(s.units[0].completed, 0u);
  EXPECT_TRUE(s.units[0].alarms.empty());
  EXPECT_EQ(s.units[1].name, "crac-3");
  // An added unit must also be found by later events, not just listed.
  image.handle(event(K::cycle_completed, "crac-3", 1004));
  EXPECT_EQ(image.snapshot().units[1].completed, 1u);
}
