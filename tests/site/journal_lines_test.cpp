// stderr lines as the journal takes them: each with its priority by what it says, the per-cycle
// lines left out unless asked for.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/console/journal_lines.h"

TEST(JournalLines, EachLineCarriesThePriorityOfWhatItSays) {
  struct Case {
    std::string line;
    std::string journal;  // "" : left out
  };
  const std::vector<Case> cases = {
      // Per-cycle: one unit's summaries, with and without its name.
      {"cycle 3: completed, 13 requests, 0 errors, 0.120 s", ""},
      {"unit room-a.1 cycle 12: broken at request 2 (timeout), 2 requests, 1 error, 1.002 s", ""},
      {"unit u1 cycle 4: stopped, 1 request, 0 errors, 0.010 s", ""},
      // Not per-cycle, though close: a unit's tally, a line about cycles in general.
      {"unit u1: 3 of 3 cycles completed", "<6>unit u1: 3 of 3 cycles completed"},
      {"cycle times vary", "<6>cycle times vary"},
      // Notices: offline and online, alarms, commands, a line back, a reload, the stop.
      {"velmora-host: unit u2 (slave 2 on /dev/ttyUSB0) is offline after 3 failed cycles; tried once every 30 s",
       "<5>velmora-host: unit u2 (slave 2 on /dev/ttyUSB0) is offline after 3 failed cycles; tried once every 30 s"},
      {"velmora-host: unit u2 is online again", "<5>velmora-host: unit u2 is online again"},
      {"unit u1 alarm raised: high pressure (12, seq 3)", "<5>unit u1 alarm raised: high pressure (12, seq 3)"},
      {"alarm cleared: high pressure (12, seq 4)", "<5>alarm cleared: high pressure (12, seq 4)"},
      {"unit u1 control on: status 1, confirmed", "<5>unit u1 control on: status 1, confirmed"},
      {"line /dev/ttyUSB0 reopened", "<5>line /dev/ttyUSB0 reopened"},
      {"velmora-host: site room reloaded: 1 unit added", "<5>velmora-host: site room reloaded: 1 unit added"},
      {"velmora-host: stopped", "<5>velmora-host: stopped"},
      {"velmora-host: mqtt: connected to 127.0.0.1:1883", "<5>velmora-host: mqtt: connected to 127.0.0.1:1883"},
      // Warnings.
      {"velmora-host: warning: --insecure-http: the page and its token travel in clear",
       "<4>velmora-host: warning: --insecure-http: the page and its token travel in clear"},
      {"line /dev/ttyUSB0 lost (device gone); it is opened again at the next request",
       "<4>line /dev/ttyUSB0 lost (device gone); it is opened again at the next request"},
      {"velmora-host: reload refused: lines[0]: no port", "<4>velmora-host: reload refused: lines[0]: no port"},
      {"velmora-host: mqtt: the broker at 127.0.0.1:1883 does not answer; trying again",
       "<4>velmora-host: mqtt: the broker at 127.0.0.1:1883 does not answer; trying again"},
      // Errors.
      {"velmora-host: unit u1 stops: disk full; free some space or give it another history file",
       "<3>velmora-host: unit u1 stops: disk full; free some space or give it another history file"},
      // Plain information, and a line that says its own priority.
      {"velmora-host: serving http://127.0.0.1:8080/", "<6>velmora-host: serving http://127.0.0.1:8080/"},
      {"velmora-host: read-only; --allow-control enables the control panel",
       "<6>velmora-host: read-only; --allow-control enables the control panel"},
      {"<3>velmora-host: no site file x.json", "<3>velmora-host: no site file x.json"},
      {"", "<6>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(console::journal_line(c.line, false), c.journal) << c.line;
    // --verbose keeps the per-cycle lines, at debug priority; the others are as they were.
    EXPECT_EQ(console::journal_line(c.line, true), c.journal.empty() ? "<7>" + c.line : c.journal)
        << c.line;
  }
}
