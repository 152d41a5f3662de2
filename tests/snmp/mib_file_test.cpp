// The MIB module as shipped: smilint (Debian's smitools) finds nothing wrong with it, and finds
// faults in copies of it that have one; and its names stand at the OIDs the agent serves.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "tools/snmp/mib_view.h"

namespace {

bool have(const char* program) {
  return e2e::run({"sh", "-c", std::string("command -v ") + program}).exit_code == 0;
}

// smilint at its strict settings on one file, with the base modules the tests carry where the
// system has none: its whole report.
e2e::Result smilint(const std::string& file) {
  return e2e::run({"smilint", "-s", "-l", "6", file}, 60,
                  e2e::clean_environment({"SMIPATH=" VELMORA_BASE_MODULES}));
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

TEST(VelmoraMib, SmilintFindsNothingWrong) {
  if (!have("smilint")) GTEST_SKIP() << "smilint is not installed (Debian's smitools)";
  const e2e::Result r = smilint(VELMORA_MIB);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
}

// The check can fail: each copy has one fault smilint must report.
TEST(VelmoraMib, SmilintReportsAFaultyCopy) {
  if (!have("smilint")) GTEST_SKIP() << "smilint is not installed (Debian's smitools)";
  const std::string mib = e2e::read_file(VELMORA_MIB);
  ASSERT_FALSE(mib.empty());
  struct Case {
    const char* fault;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"an unknown type", replaced(mib, "SYNTAX      Gauge32", "SYNTAX      Gauge33")},
      {"an object in no group", replaced(mib, "velmoraUnitsOnline, velmoraUnits,", "velmoraUnits,")},
      {"an undefined parent", replaced(mib, "::= { velmoraGateway 4 }", "::= { velmoraGatewy 4 }")},
      {"a duplicate arc", replaced(mib, "::= { velmoraGateway 4 }", "::= { velmoraGateway 3 }")},
  };
  e2e::TempDir dir;
  for (const Case& c : cases) {
    const std::string copy = dir.write("VELMORA-MIB.txt", c.text);
    const e2e::Result r = smilint(copy);
    EXPECT_NE(r.out + r.err, "") << c.fault;
  }
}

// Each name of the module, as net-snmp's own parser reads it, at the OID the agent serves it.
TEST(VelmoraMib, NamesStandWhereTheAgentServes) {
  if (!have("snmptranslate")) GTEST_SKIP() << "snmptranslate is not installed (Debian's snmp)";
  using namespace snmp::arcs;
  struct Case {
    const char* name;
    std::vector<unsigned long> tail;
  };
  const std::vector<Case> cases = {
      {"velmoraSiteName", {kObjects, kGateway, gw_name}},
      {"velmoraVersion", {kObjects, kGateway, gw_version}},
      {"velmoraUnitsOnline", {kObjects, kGateway, gw_units_online}},
      {"velmoraUnits", {kObjects, kGateway, gw_units}},
      {"velmoraUnitName", {kObjects, kUnitTable, 1, unit_name}},
      {"velmoraUnitLine", {kObjects, kUnitTable, 1, unit_line}},
      {"velmoraUnitSlave", {kObjects, kUnitTable, 1, unit_slave}},
      {"velmoraUnitOnline", {kObjects, kUnitTable, 1, unit_online}},
      {"velmoraUnitCyclesCompleted", {kObjects, kUnitTable, 1, unit_cycles_completed}},
      {"velmoraUnitCyclesBroken", {kObjects, kUnitTable, 1, unit_cycles_broken}},
      {"velmoraUnitLastGoodCycle", {kObjects, kUnitTable, 1, unit_last_good}},
      {"velmoraValueId", {kObjects, kValueTable, 1, value_id}},
      {"velmoraValueLabel", {kObjects, kValueTable, 1, value_label}},
      {"velmoraValueInteger", {kObjects, kValueTable, 1, value_integer}},
      {"velmoraValueDecimals", {kObjects, kValueTable, 1, value_decimals}},
      {"velmoraValueText", {kObjects, kValueTable, 1, value_text}},
      {"velmoraValueUnit", {kObjects, kValueTable, 1, value_unit}},
      {"velmoraAlarmId", {kObjects, kAlarmTable, 1, alarm_id}},
      {"velmoraAlarmLabel", {kObjects, kAlarmTable, 1, alarm_label}},
      {"velmoraAlarmRaised", {kObjects, kAlarmTable, 1, alarm_raised}},
      {"velmoraNotifyUnit", {kObjects, kNotifyObjects, notify_unit}},
      {"velmoraNotifyPointId", {kObjects, kNotifyObjects, notify_point_id}},
      {"velmoraNotifyPointLabel", {kObjects, kNotifyObjects, notify_point_label}},
      {"velmoraNotifyTime", {kObjects, kNotifyObjects, notify_time}},
      {"velmoraAlarmRaisedNotification", {kNotifications, notice_alarm_raised}},
      {"velmoraAlarmClearedNotification", {kNotifications, notice_alarm_cleared}},
      {"velmoraUnitOfflineNotification", {kNotifications, notice_unit_offline}},
      {"velmoraUnitOnlineNotification", {kNotifications, notice_unit_online}},
  };
  const std::string dirs = std::string(VELMORA_BASE_MODULES) + ":" + VELMORA_MIB_DIR;
  e2e::TempDir state;  // what the library keeps goes here, not under /var/lib/snmp
  for (const Case& c : cases) {
    const e2e::Result r = e2e::run({"snmptranslate", "-M", dirs, "-m", "VELMORA-MIB", "-On",
                                    std::string("VELMORA-MIB::") + c.name},
                                   30, e2e::clean_environment({"SNMP_PERSISTENT_DIR=" + state.path}));
    snmp::Oid want = snmp::default_base();
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(r.out, "." + snmp::oid_text(want) + "\n") << c.name << ": " << r.err;
  }
}
