// Every bad input ends the runner with one line on stderr that says what to do, and an exit code:
// 2 for usage and input errors, 1 when the line cannot be used.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace {

// Runs the host program once for each row of bad arguments and compares its exit code, stdout and
// single stderr line with what the row expects. The input files are written to a temporary
// directory first, because the rows name their paths. Rows are brace-initialised in field order,
// and the expected text is matched as a substring, so the wording around it is free to change. A
// second test checks the version output.
struct Case {
  std::vector<std::string> args;
  int exit_code;
  const char* says;  // a piece of the message
};

}  // namespace

TEST(BadInputEndToEnd, OneLineAndANonZeroExitCode) {
  e2e::TempDir dir;
  // The outer brace is never closed, so this fails as JSON. The array below it is valid JSON but
  // no object, and expects a different message.
  const std::string invalid = dir.write("invalid.json", "{\"appSetting\": {\"b_mode\": 0}");
  const std::string array = dir.write("array.json", "[1, 2]");
  // Nested deeper than the JSON reader follows: it throws rather than failing.
  const std::string deep = dir.write("deep.json", std::string(5000, '[') + std::string(5000, ']'));
  // The nesting sits under a key, so the top level is still an object and the depth is met inside
  // a scenario.
  const std::string deep_scenario =
      dir.write("deep-scenario.json", "{\"bits\": " + std::string(5000, '[') + std::string(5000, ']') + "}");
  const std::string bad_link = dir.write("bad-link.json", R"({"modbus": {"baud": "fast"}})");
  const std::string bad_scenario = dir.write("scenario.json", R"({"registers": {"9999": 1}})");
  // One byte short of an 839-byte record. The history file after it has 844 bytes: one whole
  // record and 5 bytes of a second.
  const std::string short_record = dir.write("short.bin", std::string(838, '\0'));
  const std::string torn_history = dir.write("torn.bin", std::string(839 + 5, '\0'));
  // Just a path, with nothing written to it. The same path expects 2 when given as a settings file
  // and 1 when given as the serial port.
  const std::string missing = dir.file("missing");

  const std::vector<Case> cases = {
      {{}, 2, "no command"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"poll", "--bogus"}, 2, "unknown option --bogus"},
      // A misspelt option: the nearest of the command's own.
      {{"poll", "--cycle", "2"}, 2, "unknown option --cycle for poll (did you mean --cycles?)"},
      {{"poll", "--tabel"}, 2, "(did you mean --table?)"},
      {{"serve", "--histroy-dir", "d"}, 2, "(did you mean --history-dir?)"},
      // A password never on the command line: where it goes instead.
      {{"poll", "--mqtt-password", "secret"}, 2,
       "put it in the environment variable VELMORA_MQTT_PASSWORD, or in a file given with "
       "--mqtt-password-file FILE"},
      {{"serve", "--port", "8080"}, 2,
       "--port is the unit's serial port, e.g. /dev/ttyUSB0; the page's address is --listen"},
      {{"serve", "--verbose", "--log", "x"}, 2, "give one of them"},
      {{"poll", "--cycles"}, 2, "needs a value"},
      {{"poll", "--cycles", "0"}, 2, "--cycles"},
      {{"poll", "--interval", "soon"}, 2, "--interval"},
      {{"poll", "--parity", "X"}, 2, "N, E or O"},
      {{"poll", "--baud", "12345"}, 2, "not a serial speed"},
      {{"poll", "extra"}, 2, "takes no arguments"},
      {{"decode", "--history", "x", "f"}, 2, "does not apply to decode"},
      {{"poll", "--settings", missing}, 2, "cannot be read"},
      {{"poll", "--settings", invalid}, 2, "not valid JSON"},
      {{"poll", "--settings", array}, 2, "JSON object"},
      {{"poll", "--settings", deep}, 2, "not valid JSON"},
      {{"poll", "--scenario", deep_scenario}, 2, "not valid JSON"},
      {{"poll", "--settings", bad_link}, 2, "modbus.baud"},
      {{"poll", "--scenario", missing}, 2, "cannot be read"},
      {{"poll", "--scenario", bad_scenario}, 2, "register 9999"},
      {{"poll", "--fault", "slow"}, 2, "--fault-at"},
      {{"poll", "--port", "/dev/ttyUSB0", "--scenario", bad_scenario}, 2, "built-in"},
      {{"poll", "--plugin", missing}, 2, "--plugin"},
      {{"poll", "--history", torn_history}, 2, "torn record"},
      {{"decode"}, 2, "needs the FILE"},
      {{"decode", missing}, 2, "cannot read"},
      {{"decode", short_record}, 2, "less than one 839-byte record"},
      {{"control"}, 2, "needs a command"},
      {{"control", "launch"}, 2, "unknown control command"},
      {{"control", "return-temp", "24.55"}, 2, "at most one decimal"},
      {{"control", "signal", R"({"signal_id":"150800310010","SetValue":"24.5abc"})"}, 2,
       "SetValue"},
      {{"control", "write", "3501"}, 2, "address and a value"},
      {{"control", "code", "206", "XYZ"}, 2, "hex"},
      {{"simulate", "--link", short_record}, 2, "not a link"},
      {{"poll", "--port", missing}, 1, "cannot open"},
      {{"poll", "--port", "/dev/null"}, 1, "cannot open"},
      {{"control", "--port", missing, "on"}, 1, "cannot open"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    // Puts the row's arguments into each failure message below; without it a failed check would
    // not tell which row it came from.
    SCOPED_TRACE(shown);
    const auto r = e2e::host(c.args, 10);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // Nothing may reach stdout, so whoever pipes it never takes an error for data.
    EXPECT_EQ(r.out, "");
    const auto err = e2e::lines(r.err);
    // An ASSERT because err[0] is read below and would not exist if stderr were empty. It leaves
    // the whole test, so the rows after a failing one do not run.
    ASSERT_EQ(err.size(), 1u) << r.err;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(err[0].rfind("velmora-host: ", 0), 0u) << err[0];
    EXPECT_NE(err[0].find(c.says), std::string::npos) << err[0];
    // Matters for the --mqtt-password row, whose value must not be echoed in the message that
    // refuses it.
    EXPECT_EQ(err[0].find("secret"), std::string::npos) << err[0];
  }
  // A word far from every option gets no guess.
  const auto far = e2e::host({"poll", "--frobnicate"}, 10);
  // By contrast, --cycle is one letter from --cycles and does get a suggestion.
  EXPECT_EQ(far.err.find("did you mean"), std::string::npos) << far.err;
}

// --version: the build's version on stdout, exit 0.
TEST(BadInputEndToEnd, VersionIsTheBuildsOwn) {
  const auto r = e2e::host({"--version"}, 10);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The whole output is compared, newline included. VELMORA_VERSION is compiled into this test, so
  // the test and the runner must be built with the same value.
  EXPECT_EQ(r.out, std::string("velmora-host ") + VELMORA_VERSION + "\n");
  EXPECT_EQ(r.err, "");
}
