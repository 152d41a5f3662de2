// velmora-host serve --site FILE given SIGHUP, as `systemctl reload` sends it: a bad file is
// refused with one line and the site runs on; a good one is applied and the page lists the new
// set of units.
#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "../e2e/process.h"
#include "tests/support/wait.h"

namespace {

using test_support::wait_for_text;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// GET /api/units: the units' names and their last cycle numbers.
Json::Value units(const std::string& address) {
  // The answer still carries its HTTP headers; the JSON starts after the first blank line, four
  // characters past where find() reports it.
  const std::string answer = e2e::http_get(address, "/api/units");
  const size_t body = answer.find("\r\n\r\n");
  Json::Value v;
  // An answer without that blank line gives a null value, which names() reads as no units and
  // cycle_of() as -1, so a caller that polls simply tries again.
  if (body == std::string::npos) return v;
  std::istringstream in(answer.substr(body + 4));
  in >> v;
  return v;
}

std::vector<std::string> names(const Json::Value& units) {
  std::vector<std::string> out;
  for (const Json::Value& u : units["units"]) out.push_back(u["name"].asString());
  return out;
}

// A unit that is not listed gives -1, which fails a "greater than 0" check just as a unit with no
// cycle yet does.
long cycle_of(const Json::Value& units, const std::string& name) {
  for (const Json::Value& u : units["units"])
    if (u["name"].asString() == name) return u["cycle"].asInt64();
  return -1;
}

std::string site(const std::vector<std::string>& units) {
  std::string text = "{\"name\": \"room\", \"lines\": [{\"units\": [";
  // The separator goes before each unit but the first, so two units give "u1, u2" and none gives
  // an empty array.
  for (size_t i = 0; i < units.size(); ++i) text += (i ? ", " : "") + units[i];
  return text + "]}]}";
}

std::string unit(const std::string& name, int slave, double interval = 0.1) {
  std::ostringstream s;
  s << "{\"name\": \"" << name << "\", \"slave\": " << slave << ", \"interval_s\": " << interval
    << "}";
  return s.str();
}

}  // namespace

TEST(SiteReloadCommand, SighupRefusesABadFileThenAppliesAGoodOne) {
  e2e::TempDir dir;
  const std::string file = dir.write(
      "site.json", site({unit("keep", 1), unit("gone", 2), unit("changed", 3)}));
  const std::string err = dir.file("err");
  // Port 0 lets the system pick a free port, so the real address has to be read back from the
  // error output before any request.
  e2e::Background serve({"serve", "--site", file, "--listen", "127.0.0.1:0", "--log",
                         dir.file("plugin.log")},
                        dir.file("out"), err);
  const std::string address = e2e::served_address(err);
  ASSERT_FALSE(address.empty()) << e2e::read_file(err);
  const std::vector<std::string> first = {"keep", "gone", "changed"};
  ASSERT_EQ(names(units(address)), first);

  // Bad files: the running site is kept, one line says why.
  struct Bad {
    const char* what;
    std::string text;
    const char* says;
  };
  const std::vector<Bad> bad = {
      {"not JSON", "{\"name\": ", "refused"},
      {"a scenario that is not there",
       site({"{\"name\": \"keep\", \"slave\": 1, \"scenario\": \"nowhere.json\"}"}), "nowhere.json"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    // Counted before the signal is sent, so that the lines past this index are those written
    // since.
    const size_t before = e2e::lines(e2e::read_file(err)).size();
    dir.write("site.json", b.text);
    ASSERT_EQ(kill(serve.pid(), SIGHUP), 0);
    // The error file keeps the first refusal, so the second case waits for "nowhere.json":
    // "refused" would already be found there.
    ASSERT_TRUE(wait_for_text(err, b.says)) << e2e::read_file(err);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a second line
    const auto lines = e2e::lines(e2e::read_file(err));
    std::vector<std::string> said(lines.begin() + static_cast<long>(before), lines.end());
    ASSERT_EQ(said.size(), 1u) << e2e::read_file(err);
    // rfind from position 0 can match only at the start, so this checks the line's prefix and
    // leaves the reason after it free.
    EXPECT_EQ(said[0].rfind("velmora-host: reload of " + file + " refused, the site runs on "
                            "unchanged: ", 0), 0u) << said[0];
    EXPECT_EQ(names(units(address)), first);
  }

  const long keep_before = cycle_of(units(address), "keep");
  // Against the first file, "fresh" is added, "gone" is left out, "changed" goes from 0.1 to 0.2 s
  // and "keep" is the same: one of each in the summary line.
  dir.write("site.json", site({unit("keep", 1), unit("changed", 3, 0.2), unit("fresh", 4)}));
  ASSERT_EQ(kill(serve.pid(), SIGHUP), 0);
  ASSERT_TRUE(wait_for_text(err, "reloaded")) << e2e::read_file(err);
  EXPECT_TRUE(contains(e2e::read_file(err), "velmora-host: reloaded " + file +
                                                ": 1 added, 1 removed, 1 changed, 1 unchanged\n"))
      << e2e::read_file(err);
  const std::vector<std::string> second = {"keep", "changed", "fresh"};
  Json::Value now;
  for (int i = 0; i < 200; ++i) {  // the page follows the events: up to 10 s
    now = units(address);
    // Both are needed: "fresh" can be listed before it has completed a cycle. On a timeout the
    // last answer stays in `now` for the checks below to report.
    if (names(now) == second && cycle_of(now, "fresh") > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(names(now), second);
  EXPECT_GT(cycle_of(now, "fresh"), 0);
  EXPECT_GT(cycle_of(now, "keep"), keep_before);  // counted on, not restarted

  const e2e::Result r = serve.stop(SIGINT);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}
