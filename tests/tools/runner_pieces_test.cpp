// The runner's and the simulator's pieces in process: command words, options, history files,
// scenarios, the unit image, fault plans and the per-block table.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scripted_link.h"
#include "process.h"
#include "tools/common/files.h"
#include "tools/history/history_file.h"
#include "tools/runner/page_checks.h"
#include "tools/site/block_stats.h"
#include "tools/site/control_vocabulary.h"
#include "tools/runner/options.h"
#include "tools/simulator/fault_plan.h"
#include "tools/simulator/scenario.h"
#include "tools/simulator/unit_image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each value goes out in the byte order of the machine, as memcpy copies it. On a little-endian
// host 3510 (0x0DB6) becomes B6 0D and 1 becomes 01 00, the same four bytes that the "code 206
// B60D0100" case spells out in hex.
Bytes words(std::initializer_list<uint16_t> list) {
  Bytes out;
  for (uint16_t w : list) {
    uint8_t b[2];
    std::memcpy(b, &w, 2);
    out.insert(out.end(), b, b + 2);
  }
  return out;
}

// The bytes carry no closing NUL, so an input that had one more byte than the expected JSON would
// compare unequal.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(ControlRequest, WordsBecomeTheCodeAndItsInput) {
  struct Case {
    std::vector<std::string> words;
    int code;
    Bytes input;
    bool writes;
    // Compared only where writes is true; the 0 in the rows that do not write is a filler.
    int confirmed;
  };
  const std::vector<Case> cases = {
      {{"on"}, 100, {}, true, 0},
      {{"off"}, 102, {}, true, 0},
      // Set-points, whole or not, go by signal id in tenths, as from the page and MQTT.
      {{"return-temp", "24"}, 310, text(R"({"signal_id":"150800310010","SetValue":"24"})"), true, 0},
      {{"return-temp", "24.5"}, 310, text(R"({"signal_id":"150800310010","SetValue":"24.5"})"),
       true, 0},
      {{"return-humidity", "6553.5"}, 310,
       text(R"({"signal_id":"150800340010","SetValue":"6553.5"})"), true, 0},
      {{"write", "3510", "1"}, 206, words({3510, 1}), true, 1},
      {{"write-many", "3506", "330", "140"}, 210, words({3506, 330, 140}), true, 1},
      // The signal command is read as MQTT reads it and written out in one form.
      {{"signal", R"({"SetValue":24.50,"signal_id":"150800310010"})"}, 310,
       text(R"({"signal_id":"150800310010","SetValue":"24.5"})"), true, 0},
      {{"signal", R"({"signal_id":"999"})"}, 310, text(R"({"signal_id":"999"})"), true, 0},
      {{"switch", "140800280010"}, 320, text("140800280010"), true, 0},
      {{"code", "801"}, 801, {}, false, 0},
      {{"code", "206", "B60D0100"}, 206, Bytes{0xB6, 0x0D, 0x01, 0x00}, true, 1},
      {{"code", "-5", "f000"}, -5, Bytes{0xF0, 0x00}, false, 0},
  };
  // Each case gets a new command and error string, so nothing parsed for one row can satisfy the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    site::ControlCommand r;
    std::string error;
    ASSERT_TRUE(site::parse_control(c.words, r, error)) << error;
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.input, c.input);
    EXPECT_EQ(r.writes, c.writes);
    if (c.writes) {
      EXPECT_EQ(r.confirmed_status, c.confirmed);
    }
  }
  // Most rows sit just past a limit or break one rule. 6554 gives 65540 tenths, over 65535, while
  // 6553.5 above gives exactly 65535 and passes; 24.55 would need half a tenth; 65536 is one past
  // a 16-bit address; B60 has an odd number of hex digits.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"launch"},
      {"on", "now"},
      {"return-temp", "6554"},  // its tenfold would not fit a register
      {"return-temp", "-1"},
      {"return-temp", "24.55"},
      {"return-temp", "24.5abc"},
      {"signal", "{\"a\":1}"},  // no signal id
      {"signal", R"({"signal_id":"150800310010","SetValue":"24.5abc"})"},
      {"signal", "not json"},
      {"write", "3510"},
      {"write", "65536", "1"},
      {"write-many", "3506"},
      {"code"},
      {"code", "206", "B60"},
      {"code", "206", "0xB6"},
      {"code", "2x"},
  };
  std::vector<std::string> too_many{"write-many", "3506"};
  // A Modbus write of several registers carries at most 123 of them, so 124 values after the
  // address is the smallest count that must be refused.
  too_many.insert(too_many.end(), 124, "1");
  for (const auto& words : {too_many}) {
    site::ControlCommand r;
    std::string error;
    EXPECT_FALSE(site::parse_control(words, r, error)) << "124 registers";
  }
  for (const auto& w : refused) {
    site::ControlCommand r;
    std::string error;
    // The empty command is one of the rows, and w[0] on it would be undefined, hence the test
    // before naming the row.
    EXPECT_FALSE(site::parse_control(w, r, error)) << (w.empty() ? "" : w[0]);
    EXPECT_FALSE(error.empty());
  }
}

TEST(Options, OptionsMayComeAnywhereAndDashDashEndsThem) {
  runner::Options o;
  std::string error;
  // One call mixes both spellings of a value, --port=X and --slave X, and puts a flag between two
  // operands. The flag must take no value: 245 after --trace has to remain an operand.
  ASSERT_TRUE(runner::parse_options({"control", "--port=/dev/ttyUSB0", "--slave", "7",
                                     "write", "3501", "--trace", "245"}, o, error)) << error;
  EXPECT_EQ(o.port, "/dev/ttyUSB0");
  EXPECT_EQ(o.slave, 7);
  EXPECT_TRUE(o.trace);
  // The command word itself is not among the operands, and the order of the rest is kept.
  EXPECT_EQ(o.args, (std::vector<std::string>{"write", "3501", "245"}));

  // Options are reset before each parse, so a value left by the previous command line cannot make
  // a check pass.
  o = runner::Options{};
  ASSERT_TRUE(runner::parse_options({"control", "--trace", "--", "code", "-5", "--json"}, o, error))
      << error;
  // Past the "--" even words that look like options are operands, which is how a negative code
  // such as -5 can be given.
  EXPECT_EQ(o.args, (std::vector<std::string>{"code", "-5", "--json"}));

  o = runner::Options{};
  // Request numbers past 2^31 stay whole, also where long is 32 bits wide.
  ASSERT_TRUE(runner::parse_options({"poll", "--fault", "bad-crc", "--fault-at",
                                     "3,16,4294967297", "--interval", "0.25"}, o, error)) << error;
  EXPECT_EQ(o.faults.kind, sim::Fault::bad_crc);
  // 4294967297 is 2^32 + 1; cut to 32 bits it would turn into 1 and the set would hold the wrong
  // request.
  EXPECT_EQ(o.faults.at, (std::set<int64_t>{3, 16, 4294967297LL}));
  EXPECT_EQ(o.interval, 0.25);
  EXPECT_TRUE(o.simulator_options);
  EXPECT_FALSE(o.slow_ms_given);

  // Each row breaks a different rule, among them an empty item in a list, a unit address above
  // Modbus's highest of 247, a value given to a flag, an option of another command and an operand
  // too many.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"poll", "--fault-at", "3,,4", "--fault", "slow"},
                                             {"poll", "--slave", "248"},
                                             {"poll", "--json=yes"},
                                             {"simulate", "--history", "h"},
                                             {"poll", "--port", "/dev/x", "--line-timing"},
                                             {"poll", "--cycles", "2", "extra"},
                                             {"decode", "a", "--trace", "b"}}) {
    runner::Options fresh;
    // Naming the row by bad[1] relies on each row having at least two words.
    EXPECT_FALSE(runner::parse_options(bad, fresh, error)) << bad[1];
  }
}

TEST(HistoryFile, RecordsAreAppendedWholeAndATornFileIsRefused) {
  e2e::TempDir dir;
  const std::string path = dir.file("h.bin");
  // The two records differ in every byte, so swapped or mixed records would show when they are
  // read back.
  Bytes a(839, 0xA1);
  Bytes b(839, 0xB2);
  {
    // The inner scope destroys the writer before the file is read, so the check sees what a
    // finished writer leaves behind.
    history::Writer w;
    std::string error;
    ASSERT_TRUE(w.open(path, error)) << error;
    ASSERT_TRUE(w.append(a.data(), 839, error)) << error;
    // One byte short of a record. The refusal must also leave the file untouched: had the 838
    // bytes been written, the next record would start out of step, and the checks on records[1]
    // and torn_bytes below would fail.
    EXPECT_FALSE(w.append(b.data(), 838, error));  // not a record
    ASSERT_TRUE(w.append(b.data(), 839, error)) << error;
  }
  history::Contents c;
  std::string error;
  ASSERT_TRUE(history::read_file(path, c, error));
  ASSERT_EQ(c.records.size(), 2u);
  EXPECT_EQ(c.records[0], a);
  EXPECT_EQ(c.records[1], b);
  EXPECT_EQ(c.torn_bytes, 0);

  // Reopened, the writer appends after what is there.
  {
    history::Writer w;
    ASSERT_TRUE(w.open(path, error));
    ASSERT_TRUE(w.append(a.data(), 839, error));
  }
  // The same Contents is used again and must be replaced, not added to: the count is 3, where
  // adding to the earlier two would give 5.
  ASSERT_TRUE(history::read_file(path, c, error));
  EXPECT_EQ(c.records.size(), 3u);

  // Two whole records and 17 bytes over: 1695 = 2 * 839 + 17.
  const std::string torn = dir.write("torn.bin", std::string(839 * 2 + 17, 'x'));
  history::Writer w;
  EXPECT_FALSE(w.open(torn, error));
  EXPECT_NE(error.find("17 bytes"), std::string::npos) << error;
  // Reading is more lenient than writing: the whole records are still returned and the remainder
  // is only counted, whereas an append after those 17 bytes would put every later record out of
  // step.
  ASSERT_TRUE(history::read_file(torn, c, error));
  EXPECT_EQ(c.records.size(), 2u);
  EXPECT_EQ(c.torn_bytes, 17);
}

TEST(Scenario, SetsServedPointsOnlyAndAllOrNothing) {
  sim::UnitImage image;
  std::string error;
  // The points are edges of their ranges: 7096 is the last of the 96 bits from 7001, 3518 the last
  // of the 18 registers from 3501, and 65535 the largest value a register holds.
  ASSERT_TRUE(sim::apply_scenario_text(
      R"({"bits": {"7096": 1, "8200": 1}, "registers": {"3518": 65535, "8864": 7}})", image,
      error)) << error;
  EXPECT_EQ(image.bit(7096), 1);
  EXPECT_EQ(image.bit(8200), 1);
  EXPECT_EQ(image.reg(3518), 65535);
  EXPECT_EQ(image.reg(8864), 7);

  // The image is shared by all the refused scenarios, so this one value shows whether any of them
  // left a change behind.
  const uint16_t before = image.reg(3501);
  // The first and last rows carry a valid setting of 3501 next to the error. Applying entries as
  // they are read would store the 1 before the fault is found, so the whole text has to be checked
  // first.
  for (const char* bad : {
           R"({"registers": {"3501": 1, "3519": 1}})",  // outside the address space
           R"({"registers": {"3501": 65536}})",
           R"({"registers": {"3501": -1}})",
           R"({"registers": {"3501": 24.5}})",
           R"({"registers": {"3501": "245"}})",
           R"({"bits": {"7001": 2}})",
           R"({"bits": {"7097": 1}})",
           R"({"bits": {"07001x": 1}})",
           R"({"coils": {}})",
           R"({"registers": []})",
           R"([1])",
           R"({"registers": {"3501": 1}} trailing)",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(sim::apply_scenario_text(bad, image, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(image.reg(3501), before);
  }
}

TEST(UnitImage, ServesTheUnitsAddressSpaceAndTakesARecordBlockByBlock) {
  using velmora::BlockKind;
  // A block is served only if its last address is too: 7001 + 96 - 1 = 7096 is a point, and one
  // more reaches 7097, which is not.
  EXPECT_TRUE(sim::UnitImage::serves(BlockKind::bits, 7001, 96));
  EXPECT_FALSE(sim::UnitImage::serves(BlockKind::bits, 7001, 97));
  EXPECT_FALSE(sim::UnitImage::serves(BlockKind::bits, 8200, 2));  // 8201 is no point
  EXPECT_TRUE(sim::UnitImage::serves(BlockKind::registers, 8801, 64));
  EXPECT_FALSE(sim::UnitImage::serves(BlockKind::registers, 3500, 1));
  // An empty block is refused even though its start address is valid.
  EXPECT_FALSE(sim::UnitImage::serves(BlockKind::registers, 3501, 0));

  Bytes record(839);
  // The step of 7 makes neighbouring bytes differ and repeats only after 256 bytes, so a value
  // taken from a nearby wrong offset does not match.
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7 + 3);
  sim::UnitImage image;
  // Only a pointer is passed, without a length, so the buffer must hold the full 839 bytes.
  image.load_record(record.data());
  // Bit 7003 lies at offset 6, register 3510 at 814..815 and register 8864 at 794..795; a bit
  // is on for any non-zero byte.
  EXPECT_EQ(image.bit(7003), record[6] != 0 ? 1 : 0);
  // Registers lie low byte first. Bytes 814 and 815 are 0x45 and 0x4C here, so the register reads
  // 0x4C45, or 19525.
  EXPECT_EQ(image.reg(3510), record[814] | record[815] << 8);
  EXPECT_EQ(image.reg(8864), record[794] | record[795] << 8);
  EXPECT_EQ(image.reg(7120), record[438] | record[439] << 8);
  EXPECT_EQ(image.bit(8200), record[199] != 0 ? 1 : 0);
}

TEST(UnitImage, WritingTheOnOffRegisterSwitchesTheUnit) {
  sim::UnitImage image;
  ASSERT_EQ(image.bit(7001), 1);  // starts running
  // Storing the value does not switch the unit by itself; the state follows when
  // after_register_write is told which addresses were written, so the store has to come first.
  image.set_reg(3510, 0);
  // The arguments are the first address and the count: 3509 and 3510 were written, so the on/off
  // register counts although the write starts before it.
  image.after_register_write(3509, 2);
  EXPECT_EQ(image.bit(7001), 0);
  // Bit 7001 and register 7001 are separate points with the same number; the register's lowest bit
  // has to follow the running state as well.
  EXPECT_EQ(image.reg(7001) & 0x0001, 0);
  image.set_reg(3510, 1);
  image.after_register_write(3510, 1);
  EXPECT_EQ(image.bit(7001), 1);
  // A write elsewhere leaves the state alone.
  image.set_reg(3510, 0);
  // Nine registers from 3501 end at 3509, one short of the on/off register, so the 0 stored in
  // 3510 is not acted on.
  image.after_register_write(3501, 9);
  EXPECT_EQ(image.bit(7001), 1);
}

TEST(FaultPlan, FaultsFallOnTheChosenRequestsAndASeedRepeats) {
  sim::FaultPlan plan;
  plan.kind = sim::Fault::bad_crc;
  plan.at = {2, 5};
  sim::FaultInjector at(plan);
  std::vector<sim::Fault> seen;
  // Requests are numbered from 1, as in plan.at, so 2 and 5 are the second and fifth entries of
  // the list below.
  for (long n = 1; n <= 6; ++n) seen.push_back(at.next(n));
  EXPECT_EQ(seen, (std::vector<sim::Fault>{sim::Fault::none, sim::Fault::bad_crc, sim::Fault::none,
                                          sim::Fault::none, sim::Fault::bad_crc, sim::Fault::none}));

  sim::FaultPlan random;
  random.any_kind = true;
  random.rate = 0.25;
  random.seed = 42;
  // Two injectors with equal plans, each with its own state, must give the same fault for every
  // request, which is what makes a run repeatable from its seed.
  sim::FaultInjector one(random), two(random);
  int faulty = 0;
  for (long n = 1; n <= 4000; ++n) {
    const sim::Fault f = one.next(n);
    EXPECT_EQ(f, two.next(n));
    faulty += f != sim::Fault::none;
  }
  // A rate of 0.25 over 4000 requests gives about 1000 faults with a standard deviation near 27.
  // The bounds are some seven deviations away, so they catch a wrong rate and not an unlucky seed.
  EXPECT_GT(faulty, 800);
  EXPECT_LT(faulty, 1200);
}

TEST(StatsLink, CountsEachBlocksOutcomes) {
  ScriptedLink unit;
  // The counting link wraps the scripted one: requests go to stats, while the failures are set up
  // on unit underneath.
  site::StatsLink stats(unit);
  SPModbus::Request unit_regs;
  unit_regs.function = SPModbus::Function::read_registers;
  unit_regs.address = 3501;
  // Start and count together match one of the blocks the table knows, so these requests are
  // counted in its row and do not add a new one.
  unit_regs.count = 18;
  SPModbus::Request write;
  write.function = SPModbus::Function::write_register;
  write.address = 3510;
  write.count = 1;
  // The buffers have the size of the largest Modbus reads, 2000 bits and 125 registers.
  uint8_t bits[2000];
  uint16_t registers[125];
  // Each call sets the outcome of one request, in order. Four failures are queued and five reads
  // follow, so the fifth succeeds and the row ends with one reply and four errors of different
  // kinds.
  unit.fail_next(LinkStatus::timeout);
  unit.fail_next(LinkStatus::crc_error);
  unit.fail_next(LinkStatus::exception);
  unit.fail_next(LinkStatus::bad_reply);
  for (int i = 0; i < 5; ++i) stats.perform(unit_regs, bits, registers);
  stats.perform(write, bits, registers);

  // The rows for the blocks are there even with no request made, as row 0 shows. The write belongs
  // to no block and gets a row of its own at the end, named after its address.
  ASSERT_EQ(stats.rows().size(), 14u);  // the thirteen blocks, then the write
  const auto& row = stats.rows()[12];
  EXPECT_EQ(row.name, "unit_regs");
  EXPECT_EQ(row.requests, 5);
  EXPECT_EQ(row.replies, 1);
  EXPECT_EQ(row.timeouts, 1);
  EXPECT_EQ(row.crc_errors, 1);
  EXPECT_EQ(row.exceptions, 1);
  // A bad reply has no column of its own and falls under the other errors.
  EXPECT_EQ(row.other_errors, 1);
  EXPECT_GE(row.last_rtt_ms, 0);
  EXPECT_EQ(stats.rows()[0].requests, 0);
  EXPECT_EQ(stats.rows()[13].name, "write 3510");
  EXPECT_EQ(stats.rows()[13].replies, 1);
}

// Help for the whole runner and for each command: the command's own options with their
// defaults, and nothing of the other commands.
TEST(Options, HelpListsEachCommandsOwnOptions) {
  struct Case {
    std::vector<std::string> args;
    // Both lists are searched as plain substrings, so a hidden text must not occur anywhere in the
    // help, not even within a longer word.
    std::vector<std::string> shows, hides;
  };
  const std::vector<Case> cases = {
      {{"--help"}, {"poll", "control", "decode", "simulate", "Examples"}, {"--line-timing"}},
      {{"help"}, {"poll", "control", "decode", "simulate"}, {}},
      {{"poll", "--cycles", "3", "--help"},
       {"--cycles", "--table", "--timeout MS", "[default: 1000]", "--fault-at"}, {"--link"}},
      {{"help", "decode"}, {"--table", "--settings", "FILE"}, {"--port", "--cycles"}},
      {{"control", "-h"}, {"write-many ADDR V...", "code N [HEX]", "--port"}, {"--json"}},
      {{"simulate", "--help"}, {"--link", "--fault"}, {"--port DEV", "--json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    runner::Options o;
    std::string error;
    // Asking for help counts as a successful parse: whichever command was named, the command
    // becomes "help" and the text is ready in o.help.
    ASSERT_TRUE(runner::parse_options(c.args, o, error)) << error;
    EXPECT_EQ(o.command, "help");
    for (const auto& s : c.shows) EXPECT_NE(o.help.find(s), std::string::npos) << s;
    for (const auto& s : c.hides) EXPECT_EQ(o.help.find(s), std::string::npos) << s;
  }
}

TEST(ControlRequest, TheHelpNamesEveryVerbWithItsCode) {
  const std::string help = site::control_help();
  for (const char* line : {"on", "off", "return-temp V", "return-humidity V", "write ADDR VALUE",
                           "write-many ADDR V...", "signal JSON", "switch TEXT", "code N [HEX]"}) {
    // The two spaces before and the one after tie the match to a form standing in its own column;
    // a bare "on" would also be found inside "control".
    EXPECT_NE(help.find("  " + std::string(line) + " "), std::string::npos) << line;
  }
  EXPECT_NE(help.find("code 210"), std::string::npos);
  // Position 0 means the short list of forms starts with these verbs, in this order.
  EXPECT_EQ(site::control_forms().find("on | off | return-temp V"), 0u);
}


// A token is refused for its length and for any character a person cannot see or type plainly.
TEST(PageChecks, ATokenIsSixteenPrintableCharactersOtherThanTheSpace) {
  struct Case {
    std::string token;
    bool taken;
  };
  // Apart from the 15-character row, the refused tokens are long enough, so only the character can
  // be the reason. The row with the NUL gives its length, 17, because a string built from the
  // literal alone would stop at the NUL and be a valid 16-character token.
  const Case cases[] = {
      {"0123456789abcdef", true},
      {"!~#$%&'()*+,-./:;<=>?@[]^_`{|}", true},
      {"0123456789abcde", false},               // 15
      {std::string(16, ' '), false},            // spaces only
      {"0123456789 abcdef", false},             // a space inside
      {"0123456789abcdef\t", false},            // a tab
      {std::string("0123456789abcdef\0", 17), false},
      {"0123456789abcdef\x7f", false},          // DEL
      {"0123456789abcdef\xc3\xa9", false},      // beyond ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    std::string error;
    EXPECT_EQ(runner::acceptable_token(c.token, error), c.taken) << error;
    // The error text is filled exactly when the token is refused and stays empty when it is taken.
    EXPECT_EQ(error.empty(), c.taken);
  }
}

// What each option expects, found without blocking on what the path is.
TEST(Files, APathIsCheckedForItsKindWithoutWaitingOnIt) {
  e2e::TempDir dir;
  const std::string file = dir.write("file", "x");
  const std::string fifo = dir.file("fifo");
  // Opening a FIFO for reading normally blocks until some process opens it for writing. Nothing
  // does so here, so a check that opened the path to learn its kind would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir.file("missing");
  using tools::FileKind;
  struct Case {
    std::string path;
    FileKind kind;
    bool missing_ok;
    std::string says;  // "" when it passes
  };
  // missing_ok excuses only a path that does not exist: the FIFO checked as a character device has
  // it set and is still refused for its kind.
  const Case cases[] = {
      {file, FileKind::regular, false, ""},
      {dir.path, FileKind::directory, false, ""},
      {"/dev/null", FileKind::character_device, false, ""},
      {missing, FileKind::regular, true, ""},
      {missing, FileKind::directory, true, ""},
      {missing, FileKind::regular, false, "cannot read the thing"},
      {fifo, FileKind::regular, false, "is not a regular file"},
      {fifo, FileKind::directory, false, "is not a directory"},
      {fifo, FileKind::character_device, true, "is not a character device"},
      {dir.path, FileKind::regular, false, "is a directory"},
      {file, FileKind::directory, false, "is not a directory"},
      {"/dev/null", FileKind::regular, false, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_EQ(tools::check_file_kind(c.path, "the thing", c.kind, error, c.missing_ok),
              c.says.empty());
    // An empty text is found in any string, so for the rows that pass this holds whatever the
    // error says, and the return value above is the real check.
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // A refusal must name the path as well, so that the user can tell which of several options was
    // wrong.
    if (!c.says.empty()) {
      EXPECT_NE(error.find(c.path), std::string::npos) << error;
    }
  }
}
