// The site file: what a good file gives, and one line naming the member at fault for each bad one.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tools/runner/one_unit_site.h"
#include "tools/runner/options.h"
#include "tools/site/site_file.h"

namespace {

using test_support::TempDir;

// Parses against the folder /sites/a, which relative paths in the text are resolved from. A
// refusal is recorded with its message but does not end the test, and the config comes back
// whatever state it is in, so a caller has to check the number of lines before it indexes them.
site::SiteConfig parse_ok(const std::string& text) {
  site::SiteConfig config;
  std::string error;
  EXPECT_TRUE(site::parse_site(text, "/sites/a", config, error)) << error;
  return config;
}

}  // namespace

// One text covers both kinds of line: the first has a port and sets nearly everything, the second
// has none and is simulated. What one of them leaves out shows the default, and what it sets shows
// the value carried over.
TEST(SiteFile, MembersDefaultsAndPaths) {
  const site::SiteConfig s = parse_ok(R"({
    "name": "room-a", "probe_s": 12, "mqtt": {"url": "mqtt://localhost", "prefix": "p"},
    "lines": [
      {"port": "/dev/ttyUSB0", "baud": 19200, "parity": "E", "stop_bits": 2, "timeout_ms": 300,
       "gap_ms": 5, "units": [{"name": "crac-1", "slave": 7, "data_id": 101,
                               "settings": {"appSetting": {"b_mode": 1}, "data_id": 9},
                               "interval_s": 2.5, "history": "h/crac-1.hist"}]},
      {"line_timing": true, "fault": "no-reply", "fault_at": [3, 16], "seed": 4, "probe_s": 2,
       "units": [{"name": "crac-2", "record": "rec.bin", "scenario": "/abs/s.json",
                  "settings": {"data_id": 55}},
                 {"name": "crac_3.x", "slave": 2}]}]})");
  // An ASSERT, because everything below indexes lines[0] and lines[1] and would read past the end
  // of a shorter list.
  ASSERT_EQ(s.lines.size(), 2u);
  EXPECT_EQ(s.name, "room-a");
  EXPECT_EQ(s.mqtt["prefix"].asString(), "p");
  const site::LineConfig& real = s.lines[0];
  EXPECT_FALSE(real.simulated());
  EXPECT_EQ(real.label, "/dev/ttyUSB0");
  EXPECT_EQ(real.serial.baud, 19200);
  EXPECT_EQ(real.serial.parity, 'E');
  // The text does not give data_bits, so 8 is the default; the same goes for offline_after below.
  EXPECT_EQ(real.serial.data_bits, 8);
  EXPECT_EQ(real.serial.stop_bits, 2);
  EXPECT_EQ(real.serial.timeout_ms, 300);
  EXPECT_EQ(real.serial.gap_ms, 5);
  // This line has no probe_s of its own and takes the site's 12. The second line says 2 and keeps
  // it.
  EXPECT_DOUBLE_EQ(real.probe_s, 12);
  EXPECT_EQ(real.offline_after, 3);
  const site::UnitConfig& u = real.units[0];
  EXPECT_EQ(u.slave, 7);
  EXPECT_EQ(u.data_id, 101u);  // the unit's own data_id wins over its settings'
  EXPECT_EQ(u.settings["appSetting"]["b_mode"].asInt(), 1);
  EXPECT_DOUBLE_EQ(u.interval_s, 2.5);
  // The text says h/crac-1.hist; the folder passed to the parser is put in front of it.
  EXPECT_EQ(u.history, "/sites/a/h/crac-1.hist");

  const site::LineConfig& simulated = s.lines[1];
  EXPECT_TRUE(simulated.simulated());
  EXPECT_EQ(simulated.label, "simulated line 1");
  EXPECT_TRUE(simulated.line_timing);
  EXPECT_EQ(simulated.faults.kind, sim::Fault::no_reply);
  // The list becomes a set of request numbers. The fault table below also gives fault_at as a
  // single number.
  EXPECT_EQ(simulated.faults.at, (std::set<long>{3, 16}));
  EXPECT_EQ(simulated.faults.seed, 4u);
  EXPECT_DOUBLE_EQ(simulated.probe_s, 2);
  // No serial member is given on this line, so these are the defaults: 9600 baud, no parity, 1000
  // ms to wait for an answer.
  EXPECT_EQ(simulated.serial.baud, 9600);
  EXPECT_EQ(simulated.serial.parity, 'N');
  EXPECT_EQ(simulated.serial.timeout_ms, 1000);
  EXPECT_EQ(simulated.units[0].record, "/sites/a/rec.bin");
  // A path that is already absolute stays as written, while the relative rec.bin above was joined
  // to /sites/a.
  EXPECT_EQ(simulated.units[0].scenario, "/abs/s.json");
  // The unit gives no data_id itself, so the one inside its settings counts. The order is the
  // unit's own (101 over 9 on the first line), then the settings' (55 here), then the default 1,
  // as the last unit shows.
  EXPECT_EQ(simulated.units[0].data_id, 55u);
  // The default slave id is 1, which is why the other unit on this line has to say 2: two units
  // with one id on a line are refused.
  EXPECT_EQ(simulated.units[0].slave, 1);
  EXPECT_DOUBLE_EQ(simulated.units[0].interval_s, 1.0);
  EXPECT_EQ(simulated.units[1].data_id, 1u);
  // One unit on the first line and two on the second.
  EXPECT_EQ(s.unit_count(), 3u);
}

// Each text is refused with a message that starts with the path of the member at fault, counted
// from 0 as in lines[1].units[0].slave. Adding a member or a limit to the site file means adding a
// row here.
TEST(SiteFile, EachFaultNamesItsMember) {
  // One good line and unit around the member at fault.
  auto with_unit = [](const std::string& unit_members) {
    // The members land in the second line's only unit, behind a comma, so they must not be empty.
    // For example "slave": 300 has to be reported at lines[1].units[0].slave; a parser that always
    // said index 0 would fail.
    return R"({"name": "s", "lines": [{"units": [{"name": "a"}]}, {"units": [{"name": "b", )" +
           unit_members + "}]}]}";
  };
  // The members come first and a valid units list follows, so the line is complete apart from what
  // is being tested and the message has to name lines[1] and the member.
  auto with_line = [](const std::string& line_members) {
    return R"({"name": "s", "lines": [{"units": [{"name": "a"}]}, {)" + line_members +
           R"(, "units": [{"name": "b"}]}]})";
  };
  struct Case {
    std::string text;
    std::string error;  // the start of the message
  };
  // A row supplies whatever its member depends on, so that no other rule refuses the text first:
  // the seed row, for instance, also carries fault and fault_at. The row with name given twice
  // expects the JSON reader itself to refuse a repeated member. Two units without a slave both
  // default to 1 and so collide.
  const std::vector<Case> cases = {
      {"", "not valid JSON"},
      {"[]", "must hold a JSON object"},
      {R"({"name": "s", "lines": [{"units": [{"name": "a"}]}], "name": "t"})", "not valid JSON"},
      {R"({"lines": [{"units": [{"name": "a"}]}]})", "name: missing"},
      {R"({"name": "room a", "lines": [{"units": [{"name": "a"}]}]})", "name: 'room a' is not a name"},
      {R"({"name": "s"})", "lines: missing"},
      {R"({"name": "s", "lines": []})", "lines: must be a list"},
      {R"({"name": "s", "line": []})", "line: unknown member"},
      {R"({"name": "s", "mqtt": "x", "lines": [{"units": [{"name": "a"}]}]})", "mqtt: must be an object"},
      {R"({"name": "s", "lines": [7]})", "lines[0]: must be an object"},
      {with_unit(R"("slave": 300)"), "lines[1].units[0].slave: 300 is not 1..247"},
      {with_unit(R"("slave": 0)"), "lines[1].units[0].slave: 0 is not 1..247"},
      {with_unit(R"("slave": "3")"), "lines[1].units[0].slave: must be a whole number 1..247"},
      {with_unit(R"("slave": 1.5)"), "lines[1].units[0].slave: must be a whole number"},
      {with_unit(R"("data_id": -1)"), "lines[1].units[0].data_id: -1 is not 0..4294967295"},
      {with_unit(R"("interval_s": -1)"), "lines[1].units[0].interval_s: -1 is not 0..86400"},
      {with_unit(R"("interval_s": true)"), "lines[1].units[0].interval_s: must be a number"},
      {with_unit(R"("history": "")"), "lines[1].units[0].history: must be a non-empty text"},
      {with_unit(R"("settings": 5)"), "lines[1].units[0].settings: must be an object or"},
      {with_unit(R"("settings": {"data_id": "x"})"), "lines[1].units[0].settings: data_id"},
      {with_unit(R"("settings": "/nonexistent/settings.json")"),
       "lines[1].units[0].settings: settings file /nonexistent/settings.json cannot be read"},
      {with_unit(R"("intervall_s": 2)"), "lines[1].units[0].intervall_s: unknown member"},
      {R"({"name": "s", "lines": [{"units": [{"name": "x/y"}]}]})",
       "lines[0].units[0].name: 'x/y' is not a name"},
      {R"({"name": "s", "lines": [{"units": [{"name": ")" + std::string(65, 'n') + "\"}]}]}",
       "lines[0].units[0].name: 'nnn"},
      {R"({"name": "s", "lines": [{"units": [{"slave": 2}]}]})", "lines[0].units[0].name: missing"},
      {R"({"name": "s", "lines": [{"units": [{"name": "a"}, {"name": "b"}]}]})",
       "lines[0].units[1].slave: 1 is already the slave id of lines[0].units[0] on this line"},
      {R"({"name": "s", "lines": [{"units": [{"name": "a"}]}, {"units": [{"name": "a"}]}]})",
       "lines[1].units[0].name: 'a' is already the name of lines[0].units[0]"},
      {R"({"name": "s", "lines": [{"port": "/dev/x", "units": [{"name": "a"}]},
          {"port": "/dev/x", "units": [{"name": "b"}]}]})",
       "lines[1].port: /dev/x is already the port of lines[0]"},
      {with_line(R"("baud": 9601)"), "lines[1].baud: 9601 is not a serial speed"},
      {with_line(R"("parity": "X")"), "lines[1].parity: 'X' is not N, E or O"},
      {with_line(R"("data_bits": 9)"), "lines[1].data_bits: 9 is not 5..8"},
      {with_line(R"("stop_bits": 3)"), "lines[1].stop_bits: 3 is not 1..2"},
      {with_line(R"("timeout_ms": 0)"), "lines[1].timeout_ms: 0 is not 1..60000"},
      {with_line(R"("gap_ms": 70000)"), "lines[1].gap_ms: 70000 is not 0..60000"},
      {with_line(R"("line_timing": 1)"), "lines[1].line_timing: must be true or false"},
      {with_line(R"("fault": "fire", "fault_at": 1)"), "lines[1].fault: 'fire' is not"},
      {with_line(R"("fault": "slow")"), "lines[1].fault: needs fault_at or fault_rate"},
      {with_line(R"("fault_rate": 0.5)"), "lines[1].fault_rate: needs fault"},
      {with_line(R"("fault": "slow", "fault_rate": 2)"), "lines[1].fault_rate: 2 is not 0..1"},
      {with_line(R"("fault": "slow", "fault_at": [0])"), "lines[1].fault_at: must list"},
      {with_line(R"("fault": "slow", "fault_at": 1, "seed": -2)"), "lines[1].seed: -2 is not"},
      {with_line(R"("port": "/dev/ttyS1", "fault": "slow", "fault_at": 1)"),
       "lines[1].fault: only a simulated line"},
      {with_line(R"("port": "/dev/ttyS1", "line_timing": true)"),
       "lines[1].line_timing: only a simulated line"},
      {with_line(R"("prot": "/dev/ttyS1")"), "lines[1].prot: unknown member"},
      {with_line(R"("probe_s": -3)"), "lines[1].probe_s: -3 is not 0..86400"},
      {R"({"name": "s", "lines": [{"port": "/dev/ttyS1", "units": [{"name": "a", "record": "r"}]}]})",
       "lines[0].units[0].record: only a simulated line"},
      {R"({"name": "s", "lines": [{"units": []}]})", "lines[0].units: must be a list of at least one"},
      {R"({"name": "s", "lines": [{"baud": 9600}]})", "lines[0].units: missing"},
      {R"({"name": "s", "history_days": 0, "lines": [{"units": [{"name": "a"}]}]})",
       "history_days: 0 is not 1..36600"},
      {R"({"name": "s", "history_max_mb": "1G", "lines": [{"units": [{"name": "a"}]}]})",
       "history_max_mb: must be a whole number"},
      {R"({"name": "s", "history_interval_s": -1, "lines": [{"units": [{"name": "a"}]}]})",
       "history_interval_s: -1 is not 0..86400"},
      {R"({"name": "s", "lines": [{"history_days": 3, "units": [{"name": "a"}]}]})",
       "lines[0].history_days: unknown member"},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so a message left by an earlier row cannot satisfy a later one.
    site::SiteConfig config;
    std::string error;
    EXPECT_FALSE(site::parse_site(c.text, "/d", config, error)) << c.text;
    // Searching backwards from position 0 can match only at position 0, so this asks whether the
    // message begins with the expected text. The rest of the wording is free to change.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << "\n  gave: " << error;
    // The command prints the message as a single line on stderr, so it must not contain a line
    // break.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

// Loading from disk adds two things to parsing: relative paths start from the folder the site file
// is in, and a refusal is prefixed with the file's own path.
TEST(SiteFile, FileNamesItselfAndResolvesBesideIt) {
  const TempDir temp;
  const std::string& dir = temp.path;
  // Each stream is a temporary that closes at the end of its statement, so the text is on disk
  // before load_site reads it.
  std::ofstream(dir + "/s.json") << R"({"name": "s", "lines": [{"units": [{"name": "a",
      "settings": "unit.json", "history": "a.hist"}]}]})";
  std::ofstream(dir + "/unit.json") << R"({"data_id": 42, "appSetting": {"b_mode": 1}})";
  std::ofstream(dir + "/bad.json") << R"({"name": "s", "lines": [{"units": [{"name": "a", "slave": 300}]}]})";
  site::SiteConfig config;
  std::string error;
  ASSERT_TRUE(site::load_site(dir + "/s.json", config, error)) << error;
  // Here settings is a text instead of an object: it names unit.json beside the site file, and the
  // 42 comes from inside that file.
  EXPECT_EQ(config.lines[0].units[0].data_id, 42u);
  EXPECT_EQ(config.lines[0].units[0].history, dir + "/a.hist");
  EXPECT_FALSE(site::load_site(dir + "/bad.json", config, error));
  // The whole message is compared: the file's path, then the same words parse_site gives for slave
  // 300.
  EXPECT_EQ(error, "site file " + dir + "/bad.json: lines[0].units[0].slave: 300 is not 1..247");
  EXPECT_FALSE(site::load_site(dir + "/none.json", config, error));
  EXPECT_NE(error.find("cannot be read"), std::string::npos);
}

// What names one thing twice by two paths, or a folder instead of a unit, is refused by the file:
// two units appending to one history file would interleave their records, two lines on one
// device would put two requests on the wire at once, and a FIFO would block the start.
TEST(SiteFile, OneFileOrDeviceNamedTwiceByAnotherPathIsRefused) {
  const TempDir temp;
  // A reference into temp, which therefore has to outlive every use of it.
  const std::string& dir = temp.path;
  // An ordinary file is enough for a port here, since parsing compares what the paths lead to and
  // does not need a serial device.
  std::ofstream(dir + "/tty") << "";
  // Two names for one file. Without the link the two ports would really differ and the row below
  // would prove nothing, hence the ASSERT.
  ASSERT_EQ(symlink((dir + "/tty").c_str(), (dir + "/by-id").c_str()), 0);
  // A plain open of a FIFO for reading waits until somebody writes, so a loader that opened it
  // that way would hang this test instead of failing it.
  ASSERT_EQ(mkfifo((dir + "/fifo.json").c_str(), 0600), 0);
  struct Case {
    std::string text;
    std::string error;
  };
  // The messages quote the path as joined, with ./ or x/../ still in it, although the comparison
  // sees through them. The history file h.bin is never created, so two paths must be recognised as
  // one even before the file exists. The names . and .. are refused because a unit's name becomes
  // a file name in the history folder: .. would give /var/lib/velmora/.. there.
  const std::vector<Case> cases = {
      {R"({"name": "s", "lines": [{"units": [{"name": "a", "history": "h.bin"},
          {"name": "b", "slave": 2, "history": "./h.bin"}]}]})",
       "lines[0].units[1].history: " + dir + "/./h.bin is already the history file of lines[0].units[0]"},
      {R"({"name": "s", "lines": [{"units": [{"name": "a", "history": "h.bin"}]},
          {"units": [{"name": "b", "history": ")" + dir + R"(/x/../h.bin"}]}]})",
       "lines[1].units[0].history: " + dir + "/x/../h.bin is already the history file of lines[0].units[0]"},
      {R"({"name": "s", "lines": [{"port": ")" + dir + R"(/tty", "units": [{"name": "a"}]},
          {"port": ")" + dir + R"(/by-id", "units": [{"name": "b"}]}]})",
       "lines[1].port: " + dir + "/by-id is already the port of lines[0]"},
      {R"({"name": "s", "lines": [{"units": [{"name": ".."}]}]})", "lines[0].units[0].name: '..' is not a name"},
      {R"({"name": ".", "lines": [{"units": [{"name": "a"}]}]})", "name: '.' is not a name"},
  };
  // The second row goes through x and back out, so the folder has to exist before the loop parses
  // that text; building the table above only made strings.
  ASSERT_EQ(mkdir((dir + "/x").c_str(), 0700), 0);
  for (const Case& c : cases) {
    site::SiteConfig config;
    std::string error;
    EXPECT_FALSE(site::parse_site(c.text, dir, config, error)) << c.text;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << "\n  gave: " << error;
  }
  site::SiteConfig config;
  std::string error;
  EXPECT_FALSE(site::load_site(dir + "/fifo.json", config, error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

// Without a site file the flags take two steps, parse_options and then site_from_options, and end
// as a site with one line and one unit, so the rest of the program handles both cases alike.
TEST(SiteFile, FlagsMakeASiteOfOne) {
  runner::Options o;
  std::string error;
  ASSERT_TRUE(runner::parse_options({"poll", "--slave", "9", "--baud", "19200", "--interval",
                                     "0.5", "--history", "h.bin", "--record", "r.bin",
                                     "--fault", "slow", "--fault-at", "2"},
                                    o, error))
      << error;
  site::SiteConfig s;
  ASSERT_TRUE(runner::site_from_options(o, s, error)) << error;
  ASSERT_EQ(s.lines.size(), 1u);
  ASSERT_EQ(s.lines[0].units.size(), 1u);
  // No flag gives a name for the site or the unit; these two are fixed.
  EXPECT_EQ(s.name, "velmora");
  EXPECT_TRUE(s.lines[0].simulated());
  EXPECT_EQ(s.lines[0].serial.baud, 19200);
  EXPECT_EQ(s.lines[0].faults.kind, sim::Fault::slow);
  const site::UnitConfig& u = s.lines[0].units[0];
  EXPECT_EQ(u.name, "unit");
  EXPECT_EQ(u.slave, 9);
  EXPECT_DOUBLE_EQ(u.interval_s, 0.5);
  // Paths from flags stay as typed, with no folder put in front, unlike those in a site file.
  EXPECT_EQ(u.history, "h.bin");
  EXPECT_EQ(u.record, "r.bin");

  // New options, so that none of the flags above carry over. The site s is used again on purpose:
  // lines[0] must now be the real port, which shows that the earlier content is replaced and not
  // added to.
  runner::Options real;
  ASSERT_TRUE(runner::parse_options({"poll", "--port", "/dev/ttyUSB3"}, real, error));
  ASSERT_TRUE(runner::site_from_options(real, s, error)) << error;
  EXPECT_EQ(s.lines[0].label, "/dev/ttyUSB3");
  EXPECT_FALSE(s.lines[0].simulated());
}

// The three history settings stand at the top of the site file and are copied to each unit; the
// folder is set afterwards by the program, not by the file.
TEST(SiteFile, HistoryLimitsReachEveryUnitAndAFolderServesThoseWithoutAFile) {
  // The part both texts share: unit a names its own history file, unit b names none.
  const auto units =
      R"("lines": [{"units": [{"name": "a", "history": "a.bin"}, {"name": "b", "slave": 2}]}])";
  site::SiteConfig defaults;
  std::string error;
  ASSERT_TRUE(site::parse_site(std::string("{\"name\": \"s\", ") + units + "}", "/d", defaults,
                               error)) << error;
  const site::UnitConfig& plain = defaults.lines[0].units[1];
  EXPECT_EQ(plain.history_limits.days, 31);
  // The file counts in units of 1 << 20 bytes: the default 512 becomes 536870912, and the 64 set
  // below becomes 67108864.
  EXPECT_EQ(plain.history_limits.max_bytes, 512LL << 20);
  EXPECT_EQ(plain.history_interval_s, 0);
  // With neither a file nor a folder the path is empty.
  EXPECT_EQ(plain.history_path(), "");

  site::SiteConfig s;
  ASSERT_TRUE(site::parse_site(std::string("{\"name\": \"s\", \"history_days\": 7, "
                                           "\"history_max_mb\": 64, \"history_interval_s\": 60, ") +
                                   units + "}",
                               "/d", s, error)) << error;
  // Called after parsing, since it goes through the units that are already there.
  s.set_history_dir("/var/lib/velmora");
  // Both units are checked, because the limits also hold for the one with a file of its own.
  for (const site::UnitConfig& u : s.lines[0].units) {
    EXPECT_EQ(u.history_limits.days, 7) << u.name;
    EXPECT_EQ(u.history_limits.max_bytes, 64LL << 20) << u.name;
    EXPECT_EQ(u.history_interval_s, 60) << u.name;
  }
  // A unit naming its own file keeps it; the other writes a file a day in the folder.
  EXPECT_EQ(s.lines[0].units[0].history_path(), "/d/a.bin");
  // The folder is left empty here, so the unit's own file cannot be overruled by it.
  EXPECT_EQ(s.lines[0].units[0].history_dir, "");
  // The folder and the unit's name joined; names are unique in a site, so two units never share
  // this path.
  EXPECT_EQ(s.lines[0].units[1].history_path(), "/var/lib/velmora/b");
}
