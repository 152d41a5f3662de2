// velmora-host poll --site and control --site run as a person runs them.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../e2e/process.h"

namespace {

size_t count_lines(const std::string& text) {
  return e2e::lines(text).size();
}

// A document with its update time blanked: decoding a record stamps it afresh with the time of
// the decoding, as the device does for every record loaded from the host's cache.
std::string without_time(std::string document) {
  const std::string key = "\"\\u66f4\\u65b0\\u65f6\\u95f4\":\"";
  const size_t at = document.find(key);
  if (at == std::string::npos) return document;
  const size_t end = document.find('"', at + key.size());
  return document.replace(at + key.size(), end - at - key.size(), "T");
}

}  // namespace

TEST(SiteCommand, PollJsonPrintsOneLinePerUnitCycleWithTheDocumentVerbatim) {
  e2e::TempDir dir;
  dir.write("a.json", R"({"registers": {"3501": 211}})");
  dir.write("b.json", R"({"registers": {"3501": 222}})");
  dir.write("c.json", R"({"registers": {"3501": 235}})");
  const std::string site = dir.write("site.json", R"({"name": "room-a", "lines": [
      {"units": [{"name": "crac-1", "slave": 1, "scenario": "a.json", "history": "1.hist",
                  "interval_s": 0.1},
                 {"name": "crac-2", "slave": 4, "scenario": "b.json", "history": "2.hist",
                  "interval_s": 0.1}]},
      {"units": [{"name": "crac-3", "slave": 1, "scenario": "c.json", "history": "3.hist",
                  "interval_s": 0.1}]}]})");
  const e2e::Result r = e2e::host({"poll", "--site", site, "--cycles", "2", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::vector<std::string> ndjson = e2e::lines_starting(r.out, "{\"site\"");
  ASSERT_EQ(ndjson.size(), 6u) << r.out.substr(0, 400);
  std::map<std::string, std::vector<std::string>> documents;  // by unit, in cycle order
  for (const std::string& line : ndjson) {
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::string error;
    std::istringstream in(line);
    ASSERT_TRUE(Json::parseFromStream(builder, in, &v, &error)) << error;
    EXPECT_EQ(v["site"].asString(), "room-a");
    EXPECT_EQ(v["cycle"].asInt(), static_cast<int>(documents[v["unit"].asString()].size() + 1));
    EXPECT_EQ(v["time"].asString().size(), 24u) << v["time"];
    EXPECT_TRUE(v["document"].isObject());
    const size_t at = line.find(",\"document\":");
    ASSERT_NE(at, std::string::npos);
    documents[v["unit"].asString()].push_back(line.substr(at + 12, line.size() - at - 13));
  }
  // The document is what the device gives for the record in the unit's own history, byte for
  // byte but for the update time; each unit shows its own set-point.
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"crac-1", {"1.hist", "21.1"}}, {"crac-2", {"2.hist", "22.2"}}, {"crac-3", {"3.hist", "23.5"}}};
  for (const auto& [unit, file_and_value] : expected) {
    SCOPED_TRACE(unit);
    const e2e::Result decoded = e2e::host({"decode", dir.file(file_and_value.first)});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    const auto from_history = e2e::lines_starting(decoded.out, "{");
    ASSERT_EQ(from_history.size(), 2u);
    ASSERT_EQ(documents[unit].size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      ASSERT_NE(without_time(from_history[i]), from_history[i]);
      // Not EXPECT_EQ: a 58 KB mismatch would flood the log.
      EXPECT_TRUE(without_time(documents[unit][i]) == without_time(from_history[i])) << i;
    }
    EXPECT_NE(documents[unit][1].find("\"\\u673a\\u7ec4\\u56de\\u98ce\\u6e29\\u5ea6\":" +
                                      file_and_value.second),
              std::string::npos);
  }
  // stderr: summaries naming their unit, a table row per unit and block, a tally per unit.
  EXPECT_NE(r.err.find("unit crac-2 cycle 2: completed, 13 requests, 0 errors"), std::string::npos)
      << r.err;
  for (const char* row : {"\ncrac-1 indoor_bits_1 ", "\ncrac-2 unit_regs ", "\ncrac-3 meter_regs "})
    EXPECT_NE(r.err.find(row), std::string::npos) << row;
  EXPECT_NE(r.err.find("unit crac-3: 2 of 2 cycles completed"), std::string::npos);
  // stdout: only plug-in lines besides the documents.
  for (const std::string& line : e2e::lines(r.out))
    EXPECT_TRUE(line.rfind("{\"site\"", 0) == 0 || line == "rvSize is 0" ||
                line == "Velmora::DeviceIoControl 801")
        << line.substr(0, 100);
}

TEST(SiteCommand, BadSiteFileOrFlagsGiveOneLineAndExit2) {
  e2e::TempDir dir;
  const std::string good =
      dir.write("good.json", R"({"name": "s", "lines": [{"units": [{"name": "a"}]}]})");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"poll", "--site",
        dir.write("slave.json", R"({"name": "s", "lines": [{"units": [{"name": "a"}]},
            {"units": [{"name": "b", "slave": 300}]}]})")},
       "lines[1].units[0].slave: 300 is not 1..247"},
      {{"poll", "--site",
        dir.write("typo.json", R"({"name": "s", "lines": [{"baudrate": 9600, "units": [{"name": "a"}]}]})")},
       "lines[0].baudrate: unknown member"},
      {{"poll", "--site",
        dir.write("twice.json", R"({"name": "s", "lines": [{"units": [{"name": "a"}, {"name": "a", "slave": 2}]}]})")},
       "lines[0].units[1].name: 'a' is already the name of lines[0].units[0]"},
      {{"poll", "--site", dir.file("missing.json")}, "cannot be read"},
      {{"poll", "--site", good, "--history", "h"}, "--history cannot go with --site"},
      {{"control", "--site", good, "on"}, "control --site needs --unit NAME"},
      {{"control", "--site", good, "--unit", "b", "on"}, "has no unit named 'b'"},
      {{"poll", "--unit", "a", "--site", good}, "option --unit does not apply to poll"},
  };
  for (const Case& c : cases) {
    const e2e::Result r = e2e::host(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.says;
    EXPECT_EQ(count_lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("velmora-host: ", 0), 0u) << r.err;
  }
}

TEST(SiteCommand, ControlCarriesTheCommandToTheNamedUnit) {
  e2e::TempDir dir;
  const std::string site = dir.write("site.json", R"({"name": "s", "lines": [
      {"units": [{"name": "a", "slave": 1}, {"name": "b", "slave": 2}]}]})");
  const e2e::Result r = e2e::host({"control", "--site", site, "--unit", "b", "write", "3501", "250"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("status 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("unit b confirmed the write"), std::string::npos) << r.err;
}

// A unit whose history file takes no more is polled on to its last cycle, with one line saying
// so; the other units of its line go on too, and the run ends in failure (records were lost).
TEST(SiteCommand, AUnitWhoseHistoryFailsIsPolledOnWithTheOthers) {
  e2e::TempDir dir;
  const std::string site = dir.write("site.json", R"({"name": "room-a", "lines": [
      {"units": [{"name": "crac-1", "slave": 1, "history": "1.hist", "interval_s": 0},
                 {"name": "crac-2", "slave": 2, "interval_s": 0}]}]})");
  // Files of at most 4 KiB: the history takes 4 records, not the fifth.
  const std::string shell = "trap '' XFSZ; ulimit -f 4; exec " + std::string(VELMORA_HOST_BIN) +
                            " poll --cycles 8 --site '" + site + "'";
  const e2e::Result r = e2e::run({"/bin/bash", "-c", shell});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(e2e::lines_starting(r.err, "unit crac-1 cycle 8: completed").size(), 1u) << r.err;
  EXPECT_EQ(e2e::lines_starting(r.err, "velmora-host: unit crac-1: history not stored: cannot append")
                .size(),
            1u) << r.err;
  EXPECT_EQ(e2e::lines_starting(r.err, "unit crac-1: 8 of 8 cycles completed, 4 records not stored")
                .size(),
            1u) << r.err;
  EXPECT_EQ(e2e::lines_starting(r.err, "unit crac-2: 8 of 8 cycles completed").size(), 1u) << r.err;
}
