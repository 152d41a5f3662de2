// The live page's server in process: synthetic unit events in, HTTP answers out, and a fake gate
// that shows what reaches the unit.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>

#include "device/control_codes.h"
#include "tests/e2e/time_bounds.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/web/synthetic_site.h"
#include "tools/alarm_log/alarm_log.h"
#include "tools/history/history_file.h"
#include "tools/history/unit_history.h"
#include "tools/web/server.h"
#include "tools/web/web_output.h"

namespace {

using test_support::wait_until;
using test_support::TempDir;

using Kind = site::UnitEvent::Kind;
using namespace std::chrono_literals;
// Longer than the 16 characters below which the server refuses to start.
const char* const kToken = "s3cret-token-0123456789";

// A parse failure is reported with the text but doesn't end the test; the caller goes on with
// whatever value was read.
Json::Value parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
  return v;
}

// A server on two simulated units, with a client connected to it. The member order matters:
// destruction runs backwards, so client and server go before the output and the gate the server
// was built on, and the gate goes before the site it points to.
struct Rig {
  webtest::SyntheticSite site{{"ahu-1", "ahu-2"}};
  webtest::FakeGate gate{&site};
  std::shared_ptr<web::WebOutput> output;
  std::unique_ptr<web::Server> server;
  std::unique_ptr<httplib::Client> client;
  // A minute back, so that cycle n, stamped n seconds later, still lies in the past for the 50
  // cycles the stream test may publish.
  site::WallClock::time_point t0 = site::WallClock::now() - 60s;

  // Failures here are EXPECTs because gtest's fatal assertions can't be used in a constructor.
  explicit Rig(bool allow_control = true, const std::string& history = "",
               const std::function<void(web::ServerOptions&)>& tweak = {}) {
    site::SiteInfo info = site.info();
    // Only the first unit, ahu-1, gets a history; ahu-2 has none.
    info.units[0].history = history;
    output = std::make_shared<web::WebOutput>(info);
    web::ServerOptions o;
    // Port 0 lets the system pick a free port, so tests can run side by side. The number is known
    // only after start(), which is why the client is made last.
    o.port = 0;
    o.allow_control = allow_control;
    o.token = kToken;
    o.control_timeout = 2s;
    // Runs after the defaults are set and before the server is built, so a test can override any
    // of them.
    if (tweak) tweak(o);
    server = std::make_unique<web::Server>(*output, gate, o);
    std::string error;
    EXPECT_TRUE(server->start(error)) << error;
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    // Longer than the 2 s control timeout, so a command that times out in the server still comes
    // back as an HTTP answer and not as a client error.
    client->set_read_timeout(5, 0);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
  // Hands the event straight to the output, with no line in between. n gives both the cycle number
  // and the time, t0 plus n seconds.
  void cycle(const std::string& unit, long n) { output->handle(site.cycle(unit, n, t0 + n * 1s)); }
  // What a browser sends from the server's own page. The origin holds the port, so this works only
  // once the server is started.
  httplib::Headers control_headers() const {
    return {{"Authorization", std::string("Bearer ") + kToken}, {"Origin", origin()},
            {"Sec-Fetch-Site", "same-origin"}};
  }
};

TEST(WebServer, BeforeTheFirstCycleTheUnitsAreListedAndTheDocumentIsNotThereYet) {
  Rig rig;
  auto r = rig.client->Get("/api/units");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  const Json::Value v = parse(r->body);
  ASSERT_EQ(v["units"].size(), 2u);
  EXPECT_EQ(v["units"][0]["name"].asString(), "ahu-1");
  EXPECT_EQ(v["units"][0]["online"].asString(), "unknown");
  EXPECT_TRUE(v["control"].asBool());

  // The unit is known, so the answer is 503 for "not yet" rather than 404.
  r = rig.client->Get("/api/units/ahu-1/document");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(parse(r->body)["error"].asString(), "no cycle of unit ahu-1 has completed yet");
}

TEST(WebServer, TheDocumentIsTheLastCyclesTextVerbatim) {
  Rig rig;
  rig.cycle("ahu-1", 1);
  // Built here instead of through rig.cycle() because the comparison below needs the event's own
  // document text.
  const auto event = rig.site.cycle("ahu-1", 2, rig.t0 + 2s);
  rig.output->handle(event);
  auto r = rig.client->Get("/api/units/ahu-1/document");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->body, *event.document);
}

TEST(WebServer, UnitStateFollowsCyclesAlarmsAndTheLine) {
  Rig rig;
  rig.site.image("ahu-1").set_reg(7005, 245);  // return air 24.5
  // The baseline: the changed list asserted below is the difference between this cycle and the
  // next.
  rig.cycle("ahu-1", 1);
  rig.site.image("ahu-1").set_reg(7005, 251);
  rig.site.image("ahu-1").set_bit(7022, 1);  // smoke alarm
  rig.cycle("ahu-1", 2);
  rig.output->handle(rig.site.link("ahu-1", 2));

  // One answer joins three sources: the values and alarms of cycle 2, the counts over both cycles,
  // and the link rows of the event just handled.
  Json::Value v = parse(rig.client->Get("/api/units/ahu-1")->body);
  EXPECT_EQ(v["online"].asString(), "online");
  EXPECT_EQ(v["cycle"].asInt(), 2);
  EXPECT_EQ(v["cycles_completed"].asInt(), 2);
  EXPECT_FLOAT_EQ(v["values"]["室内机状态回风平均温度"].asFloat(), 25.1f);
  EXPECT_FLOAT_EQ(v["key"]["return_temp"]["value"].asFloat(), 25.1f);
  // The test never sets this point; the image starts out running.
  EXPECT_EQ(v["values"]["室内机状态开/关状态"].asString(), "开机");
  // Exactly what changed between the two cycles.
  std::set<std::string> changed;
  for (const auto& c : v["changed"]) changed.insert(c.asString());
  // Compared as a set, so the order in which the server lists the names doesn't matter.
  EXPECT_EQ(changed, (std::set<std::string>{"室内机状态回风平均温度", "室内机状态机组烟雾告警"}));
  ASSERT_EQ(v["alarms"].size(), 1u);
  EXPECT_EQ(v["alarms"][0]["name"].asString(), "室内机状态机组烟雾告警");
  EXPECT_EQ(v["alarms"][0]["point_id"].asString(), "indoor.smoke");
  EXPECT_EQ(v["alarms"][0]["label"].asString(), "Smoke");
  // Cycle 2 is the first with the smoke bit set and is stamped t0 + 2 s, so the alarm dates from
  // there.
  EXPECT_EQ(v["alarms"][0]["since_ms"].asInt64(),
            std::chrono::duration_cast<std::chrono::milliseconds>((rig.t0 + 2s).time_since_epoch()).count());
  EXPECT_EQ(v["alarm_count"].asInt(), 1);
  // One row for each block, as link() builds them, whatever the number of requests.
  ASSERT_EQ(v["link"].size(), 13u);
  EXPECT_EQ(v["link"][0]["name"].asString(), "indoor_bits_1");
  EXPECT_EQ(v["values"].size(), 460u);

  // The alarm clears, the unit goes silent: both show.
  rig.site.image("ahu-1").set_bit(7022, 0);
  rig.cycle("ahu-1", 3);
  // The break and the silence are separate events: the first brings the count and the reason, the
  // second turns the unit offline.
  site::UnitEvent broken = webtest::SyntheticSite::simple(Kind::cycle_broken, "ahu-1", rig.t0 + 4s);
  broken.request = "read_bits 7001 64";
  broken.reason = "timeout";
  rig.output->handle(broken);
  rig.output->handle(webtest::SyntheticSite::simple(Kind::offline, "ahu-1", rig.t0 + 5s));
  v = parse(rig.client->Get("/api/units/ahu-1")->body);
  EXPECT_EQ(v["online"].asString(), "offline");
  // Empty because cycle 3 was read with the bit cleared; the broken cycle after it doesn't bring
  // the alarm back.
  EXPECT_EQ(v["alarms"].size(), 0u);
  EXPECT_EQ(v["cycles_broken"].asInt(), 1);
  EXPECT_EQ(v["last_break"]["reason"].asString(), "timeout");
  // The other unit has seen nothing.
  v = parse(rig.client->Get("/api/units/ahu-2")->body);
  EXPECT_EQ(v["online"].asString(), "unknown");
  // A unit without a completed cycle has an empty values object, not 460 zeros.
  EXPECT_EQ(v["values"].size(), 0u);
}

TEST(WebServer, AnAlarmEventCarriesItsOwnSinceTime) {
  Rig rig;
  site::UnitEvent raised = webtest::SyntheticSite::simple(Kind::alarm, "ahu-2", rig.t0 + 7s);
  raised.raised = true;
  raised.alarm_name = "室内机状态机组水浸绳告警";
  raised.alarm_id = "12018";
  // No cycle of ahu-2 is published, so the alarm list can only come from this event.
  rig.output->handle(raised);
  Json::Value v = parse(rig.client->Get("/api/units/ahu-2")->body);
  ASSERT_EQ(v["alarms"].size(), 1u);
  EXPECT_EQ(v["alarms"][0]["id"].asString(), "12018");
  // The same event with only the flag turned is the clearing, and it empties the list.
  raised.raised = false;
  rig.output->handle(raised);
  EXPECT_EQ(parse(rig.client->Get("/api/units/ahu-2")->body)["alarms"].size(), 0u);
}

TEST(WebServer, TrendJoinsTheHistoryFileAndTheRunsCycles) {
  const TempDir dir;
  const std::string file = dir.file("ahu-1.history");
  // A second site, apart from the rig's, so that writing the past leaves the rig's image alone.
  webtest::SyntheticSite past({"ahu-1"});
  const auto t0 = site::WallClock::now() - 1h;
  {
    // The inner scope destroys the writer before the rig's server is given the file.
    history::Writer w;
    std::string error;
    ASSERT_TRUE(w.open(file, error)) << error;
    for (int i = 0; i < 5; ++i) {
      // Tenths of a degree: 200 to 204 come back as 20.0 to 20.4, so a value tells which record a
      // point came from.
      past.image("ahu-1").set_reg(7005, static_cast<uint16_t>(200 + i));
      const auto r = past.record("ahu-1", t0 + i * 60s);
      ASSERT_TRUE(w.append(r.data(), static_cast<int>(r.size()), error)) << error;
    }
  }
  Rig rig(true, file);
  rig.site.image("ahu-1").set_reg(7005, 250);
  // Stamped 59 seconds ago, while the last history record is 56 minutes old, so this point must
  // come last.
  rig.cycle("ahu-1", 1);
  auto r = rig.client->Get("/api/units/ahu-1/trend?signal=%E5%AE%A4%E5%86%85%E6%9C%BA%E7%8A%B6%E6%80%81%E5%9B%9E%E9%A3%8E%E5%B9%B3%E5%9D%87%E6%B8%A9%E5%BA%A6");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  Json::Value v = parse(r->body);
  // Five records from the file and one cycle from the run.
  ASSERT_EQ(v["points"].size(), 6u);
  EXPECT_FLOAT_EQ(v["points"][0][1].asFloat(), 20.0f);
  EXPECT_FLOAT_EQ(v["points"][4][1].asFloat(), 20.4f);
  EXPECT_FLOAT_EQ(v["points"][5][1].asFloat(), 25.0f);
  // Checks the seam between the two sources: the last point from the file lies before the first
  // from the run.
  EXPECT_LT(v["points"][4][0].asInt64(), v["points"][5][0].asInt64());

  // A signal asked for first: its history, then each cycle from then on; thinned on request.
  r = rig.client->Get("/api/units/ahu-1/trend?signal=%E6%9C%BA%E7%BB%84%E5%9B%9E%E9%A3%8E%E6%B9%BF%E5%BA%A6&points=2");
  // The same six samples stand behind this request; points=2 brings the answer down to two.
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(parse(r->body)["points"].size(), 2u);
}

// A unit whose history is a folder of day files: the trend reads back across the days, in order.
TEST(WebServer, TrendReadsAHistoryFolderAcrossDays) {
  const TempDir dir;
  webtest::SyntheticSite past({"ahu-1"});
  // An hour back keeps even the last record, four minutes on, older than the cycle the rig
  // publishes.
  const auto today = site::WallClock::now() - 1h;
  const auto yesterday = today - 24h;
  {
    // Scoped like the writer above, so the history object is gone before the folder is listed and
    // served.
    history::UnitHistory h;
    std::string error;
    const auto ms = [](site::WallClock::time_point t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    };
    ASSERT_TRUE(h.open_days(dir.path, "ahu-1", {}, ms(yesterday), error)) << error;
    for (int i = 0; i < 5; ++i) {
      // Records 0 to 2 fall on the first day and 3 and 4 on the second, but the readings run on
      // from 200 to 204, so a lost or swapped day shows in the values.
      const auto at = (i < 3 ? yesterday : today) + i * 60s;
      past.image("ahu-1").set_reg(7005, static_cast<uint16_t>(200 + i));
      const auto r = past.record("ahu-1", at);
      ASSERT_TRUE(h.append(r.data(), static_cast<int>(r.size()), ms(at), error)) << error;
    }
  }
  std::vector<history::DayFile> days;
  std::string error;
  ASSERT_TRUE(history::list_days(dir.file("ahu-1"), days, error)) << error;
  ASSERT_GE(days.size(), 2u);  // three when a run of records crossed midnight

  // The history setting takes the unit's folder here, where the test before gave a single file.
  Rig rig(true, dir.file("ahu-1"));
  rig.site.image("ahu-1").set_reg(7005, 250);
  rig.cycle("ahu-1", 1);
  auto r = rig.client->Get("/api/units/ahu-1/trend?signal=%E5%AE%A4%E5%86%85%E6%9C%BA%E7%8A%B6%E6%80%81%E5%9B%9E%E9%A3%8E%E5%B9%B3%E5%9D%87%E6%B8%A9%E5%BA%A6");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  Json::Value v = parse(r->body);
  ASSERT_EQ(v["points"].size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(v["points"][i][1].asFloat(), 20.0f + 0.1f * i) << i;
  EXPECT_FLOAT_EQ(v["points"][5][1].asFloat(), 25.0f);
  // Strictly rising times over all six points cover both seams: from one day to the next, and from
  // the folder to the run.
  for (int i = 1; i < 6; ++i)
    EXPECT_LT(v["points"][i - 1][0].asInt64(), v["points"][i][0].asInt64()) << i;
}

TEST(WebServer, ThePagesAndTheirFilesAreServedFromTheBinary) {
  Rig rig;
  for (const char* path : {"/", "/units/ahu-1", "/static/site.js", "/static/unit.js",
                           "/static/lang.js", "/static/style.css", "/static/chart.js"}) {
    SCOPED_TRACE(path);
    auto r = rig.client->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Enough to tell real content from an empty or stub answer without tying the test to the
    // wording of the pages.
    EXPECT_GT(r->body.size(), 100u);
    EXPECT_NE(r->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
  }
  EXPECT_NE(rig.client->Get("/static/chart.js")->body.find("Chart"), std::string::npos);
  EXPECT_EQ(rig.client->Get("/static/nothing.js")->status, 404);
}

// Each signal in both languages: the document's key, its id, English label and unit, and a
// status point's texts, so that a page shows either and finds a signal by either.
TEST(WebServer, TheSignalsAreNamedInBothLanguages) {
  Rig rig;
  const Json::Value v = parse(rig.client->Get("/api/signals")->body);
  ASSERT_EQ(v["signals"].size(), 460u);
  // Returns a null value when no signal has the id; the name checks then fail on an empty string
  // instead of the lookup crashing.
  const auto find = [&](const std::string& id) {
    for (const Json::Value& s : v["signals"])
      if (s["id"].asString() == id) return s;
    return Json::Value();
  };
  const Json::Value power = find("indoor.power_state");
  EXPECT_EQ(power["name"].asString(), "室内机状态开/关状态");
  EXPECT_EQ(power["label"].asString(), "On/off state");
  EXPECT_FALSE(power.isMember("unit"));
  EXPECT_EQ(power["texts"]["开机"].asString(), "On");
  EXPECT_EQ(power["texts"]["关机"].asString(), "Off");
  EXPECT_EQ(power["texts"]["无效值"].asString(), "invalid");
  // Two states and the invalid text, and nothing else.
  EXPECT_EQ(power["texts"].size(), 3u);
  const Json::Value temp = find("indoor.return_air_temp_avg");
  EXPECT_EQ(temp["name"].asString(), "室内机状态回风平均温度");
  EXPECT_EQ(temp["label"].asString(), "Return air temperature, average");
  EXPECT_EQ(temp["unit"].asString(), "degC");
  // The raw register value is divided by this: 245 reads as 24.5 degC.
  EXPECT_EQ(temp["divisor"].asInt(), 10);
  EXPECT_FALSE(temp.isMember("texts"));
  EXPECT_EQ(find("indoor.smoke")["kind"].asString(), "alarm");
  // Alarm points share one list of texts per language, indexed by state: 0 is normal, 1 is alarm.
  EXPECT_EQ(v["alarm_texts"]["zh"][1].asString(), "告警");
  EXPECT_EQ(v["alarm_texts"]["en"][1].asString(), "Alarm");
  EXPECT_EQ(v["alarm_texts"]["en"][0].asString(), "Normal");
}

// One refused request and the status it must get. A Content-Type among the headers is not sent as
// it stands: the loop takes it out and passes it as the body's type.
struct Bad {
  const char* what;
  const char* method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  int status;
};

TEST(WebServer, RefusedRequestsAnswerWithAReasonAndNeverReachTheGate) {
  Rig rig;
  // Gives the unit a completed cycle, so that no row is refused merely for want of data.
  rig.cycle("ahu-1", 1);
  const std::string good = "{\"command\":\"off\"}";
  const auto ok = rig.control_headers();
  // The accepted headers with some replaced; an empty value removes the header. The erase has to
  // come first, because httplib keeps headers in a multimap and emplace alone would add a second
  // one beside the first.
  auto with = [&](std::initializer_list<std::pair<const std::string, std::string>> changes) {
    httplib::Headers h = ok;
    for (const auto& [k, v] : changes) {
      h.erase(k);
      if (!v.empty()) h.emplace(k, v);
    }
    return h;
  };
  const std::string control = "/api/units/ahu-1/control";
  // The control rows spoil a request that would otherwise pass, so the status points to the
  // spoiled part. The value 6553.6 is 65536 in tenths, one more than a 16-bit register holds, and
  // 24.55 can't be written in tenths. A missing token gives 401, a wrong one 403.
  const std::vector<Bad> cases = {
      {"oversized body", "POST", control, ok, std::string(5000, ' ') + good, 413},
      {"GET on control", "GET", control, ok, "", 405},
      {"PUT on control", "PUT", control, ok, good, 405},
      {"DELETE on a unit", "DELETE", "/api/units/ahu-1", ok, "", 405},
      {"POST on the units", "POST", "/api/units", ok, good, 405},
      {"bad JSON", "POST", control, ok, "{\"command\":", 400},
      {"not an object", "POST", control, ok, "[\"off\"]", 400},
      {"unknown command", "POST", control, ok, "{\"command\":\"explode\"}", 400},
      {"unknown member", "POST", control, ok, "{\"command\":\"off\",\"force\":true}", 400},
      {"set-point without value", "POST", control, ok, "{\"command\":\"return-temp\"}", 400},
      {"set-point two decimals", "POST", control, ok, "{\"command\":\"return-temp\",\"value\":24.55}", 400},
      {"set-point negative", "POST", control, ok, "{\"command\":\"return-temp\",\"value\":-1}", 400},
      {"set-point too big", "POST", control, ok, "{\"command\":\"return-temp\",\"value\":6553.6}", 400},
      {"set-point text with a sign", "POST", control, ok, "{\"command\":\"return-temp\",\"value\":\"+24\"}", 400},
      {"set-point as a bool", "POST", control, ok, "{\"command\":\"return-humidity\",\"value\":true}", 400},
      {"duplicate key", "POST", control, ok, "{\"command\":\"on\",\"command\":\"off\"}", 400},
      {"unknown unit", "POST", "/api/units/ahu-9/control", ok, good, 404},
      {"bad unit name", "POST", "/api/units/ah%20u/control", ok, good, 400},
      {"too long a unit name", "GET", "/api/units/" + std::string(65, 'a'), {}, "", 400},
      {"no token", "POST", control, with({{"Authorization", ""}}), good, 401},
      {"wrong token", "POST", control, with({{"Authorization", "Bearer nope"}}), good, 403},
      {"token of another scheme", "POST", control, with({{"Authorization", std::string("Basic ") + kToken}}), good, 403},
      {"foreign Origin", "POST", control, with({{"Origin", "http://evil.example"}}), good, 403},
      {"foreign Referer", "POST", control, with({{"Origin", ""}, {"Referer", "http://evil.example/x"}}), good, 403},
      {"cross-site fetch", "POST", control, with({{"Sec-Fetch-Site", "cross-site"}}), good, 403},
      {"form post", "POST", control, with({{"Content-Type", "application/x-www-form-urlencoded"}}), good, 415},
      {"a type that only begins as JSON", "POST", control, with({{"Content-Type", "application/jsonfoo"}}), good, 415},
      {"JSON by another type's parameter", "POST", control, with({{"Content-Type", "text/plain; x=application/json"}}), good, 415},
      {"foreign Host", "GET", "/api/units", {{"Host", "evil.example:80"}}, "", 421},
      {"unknown page", "GET", "/admin", {}, "", 404},
      {"trend without signal", "GET", "/api/units/ahu-1/trend", {}, "", 400},
      {"trend of a status signal", "GET", "/api/units/ahu-1/trend?signal=%E5%AE%A4%E5%86%85%E6%9C%BA%E7%8A%B6%E6%80%81%E5%BC%80%2F%E5%85%B3%E7%8A%B6%E6%80%81", {}, "", 404},
      {"trend of no signal", "GET", "/api/units/ahu-1/trend?signal=nothing", {}, "", 404},
      {"trend with a broken escape", "GET", "/api/units/ahu-1/trend?signal=%E5%AE", {}, "", 400},
      {"trend with an unknown parameter", "GET", "/api/units/ahu-1/trend?signal=a&x=1", {}, "", 400},
      {"trend with too many points", "GET", "/api/units/ahu-1/trend?signal=a&points=2001", {}, "", 400},
      {"trend with a long query", "GET", "/api/units/ahu-1/trend?signal=" + std::string(600, 'a'), {}, "", 400},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Headers h = c.headers;
    std::string type = "application/json";
    // Post and Put take the type as an argument of their own; left among the headers as well, it
    // would be sent twice.
    if (h.count("Content-Type") != 0) {
      type = h.find("Content-Type")->second;
      h.erase("Content-Type");
    }
    const std::string m = c.method;
    // Any method other than GET, POST and PUT is sent as DELETE.
    httplib::Result r = m == "GET"    ? rig.client->Get(c.path.c_str(), h)
                        : m == "POST" ? rig.client->Post(c.path.c_str(), h, c.body, type.c_str())
                        : m == "PUT"  ? rig.client->Put(c.path.c_str(), h, c.body, type.c_str())
                                      : rig.client->Delete(c.path.c_str(), h);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << r->body;
    // An oversized body is held to its status alone, not to the form of the answer.
    if (r->status != 413) {
      // One line saying why.
      EXPECT_FALSE(r->body.empty());
      // The first newline must be the last character. On an empty body both sides would be npos
      // and compare equal, which is why emptiness is checked separately above.
      EXPECT_EQ(r->body.find('\n'), r->body.size() - 1) << r->body;
    }
    // HTTP requires a 405 answer to name the methods that are allowed.
    if (c.status == 405) {
      EXPECT_FALSE(r->get_header_value("Allow").empty());
    }
  }
  // Checked once after the whole table: a single command slipping through from any row fails here.
  EXPECT_TRUE(rig.gate.received().empty());
}

TEST(WebServer, ControlIsOffUnlessAllowed) {
  Rig rig(false);
  // Token, origin and body are the ones accepted when control is on, so the 403 can only come from
  // the setting.
  auto r = rig.client->Post("/api/units/ahu-1/control", rig.control_headers(), "{\"command\":\"off\"}",
                            "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_TRUE(rig.gate.received().empty());
  // The unit list says so too, which lets a client know without trying a command.
  EXPECT_FALSE(parse(rig.client->Get("/api/units")->body)["control"].asBool());
}

TEST(WebServer, ControlReachesTheGateAndAnswersWithTheStatusWord) {
  Rig rig;
  auto r = rig.client->Post("/api/units/ahu-2/control", rig.control_headers(),
                            "{\"command\":\"return-temp\",\"value\":24.5}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // The fake gate answers inside submit(), so the outcome is already in this response and needs no
  // waiting.
  Json::Value v = parse(r->body);
  EXPECT_TRUE(v["confirmed"].asBool());
  EXPECT_EQ(v["status"].asInt(), velmora::status::confirmed);
  EXPECT_EQ(v["command"].asString(), "return-temp 24.5");
  // Fatal, because the next line takes the first element.
  ASSERT_EQ(rig.gate.received().size(), 1u);
  const site::ControlCommand c = rig.gate.received()[0];
  EXPECT_EQ(c.unit, "ahu-2");
  EXPECT_EQ(c.code, 310);
  // The JSON number 24.5 reaches the unit as text, under the signal id that belongs to
  // return-temp.
  EXPECT_EQ(std::string(c.input.begin(), c.input.end()),
            "{\"signal_id\":\"150800310010\",\"SetValue\":\"24.5\"}");
  // The gate stored the set-point in tenths in ahu-2's image, so the value made the whole way from
  // the HTTP body to the register.
  EXPECT_EQ(rig.site.image("ahu-2").reg(3501), 245);

  // The same from a client that sends no browser headers (curl): the token is enough. The media
  // type may carry parameters, in any case.
  rig.gate.refuse = true;
  r = rig.client->Post("/api/units/ahu-1/control",
                       {{"Authorization", std::string("Bearer ") + kToken}},
                       "{\"command\":\"return-humidity\",\"value\":\"55\"}", "Application/JSON; charset=utf-8");
  ASSERT_TRUE(r);
  // The command was well-formed and was sent; it is the unit behind the server that answered
  // wrongly, hence 502 and not a 4xx.
  EXPECT_EQ(r->status, 502);
  v = parse(r->body);
  EXPECT_FALSE(v["confirmed"].asBool());
  EXPECT_EQ(v["status"].asInt(), velmora::status::echo_differs);
  const auto received = rig.gate.received();
  // A refusal by the unit still counts as received, unlike the requests the server turns away
  // itself.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(std::string(received[1].input.begin(), received[1].input.end()),
            "{\"signal_id\":\"150800340010\",\"SetValue\":\"55\"}");
}

TEST(WebServer, EventsStreamCyclesAndStateChanges) {
  Rig rig;
  std::string received;
  // Guards the received text, which the reader thread appends to while the test thread searches
  // it.
  std::mutex m;
  // The stream needs a thread and a client of its own, as this Get doesn't return while events
  // keep coming.
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", rig.server->port());
    c.set_read_timeout(5, 0);
    // Called for each piece as it arrives. An event may be split over pieces, so the search runs
    // over all the text so far. Returning false ends the request, here once both a unit event and
    // the offline state have been seen.
    c.Get("/api/events", [&](const char* data, size_t n) {
      std::lock_guard<std::mutex> lock(m);
      received.append(data, n);
      return received.find("event: unit") == std::string::npos ||
             received.find("\"offline\"") == std::string::npos;
    });
  });
  // Publish until the stream has what it needs (the reader connects at its own pace).
  for (int i = 1; i <= 50; ++i) {
    rig.cycle("ahu-1", i);
    rig.output->handle(webtest::SyntheticSite::simple(Kind::offline, "ahu-2", site::WallClock::now()));
    {
      std::lock_guard<std::mutex> lock(m);
      // Ends the publishing early. Without it the loop gives up after 50 rounds of 50 ms, about
      // 2.5 s.
      if (received.find("\"offline\"") != std::string::npos) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // After the join nobody else writes the text, so the checks below read it without the lock.
  reader.join();
  // The framing of server-sent events: a line with the event's name, then a data line that holds a
  // JSON object.
  EXPECT_NE(received.find("event: cycle\ndata: {"), std::string::npos);
  EXPECT_NE(received.find("\"offline\""), std::string::npos);
}

TEST(WebServer, ListeningRefusesAPortInUseAndAnOpenAddressWithoutTokenOrTls) {
  Rig rig;
  webtest::SyntheticSite site({"u"});
  webtest::FakeGate gate;
  web::WebOutput output(site.info());
  web::ServerOptions o;
  // The rig's server is still listening on this port, so the second one has to fail.
  o.port = rig.server->port();
  web::Server second(output, gate, o);
  std::string error;
  EXPECT_FALSE(second.start(error));
  EXPECT_NE(error.find("in use"), std::string::npos) << error;

  // 127.0.0.2 is off the loopback as far as the server is concerned.
  struct Case {
    const char* what;
    std::string host, token;
    bool insecure_http;
    const char* says;
  };
  // Each row has one thing wrong, so the message names that thing: the first permits plain HTTP
  // but has no token, the second has a good token but neither TLS nor that permission. The
  // 15-character token is one short of the limit, and the last row shows that the limit holds on
  // the loopback as well.
  const Case cases[] = {
      {"no token", "0.0.0.0", "", true, "--token"},
      {"no TLS", "127.0.0.2", kToken, false, "--tls-cert"},
      {"a short token", "127.0.0.2", "fifteen-chars-x", true, "shorter than 16"},
      {"a short token on the loopback", "127.0.0.1", "short", false, "shorter than 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    o.host = c.host;
    // Back to a free port; with the rig's port still set, a server could be refused for the wrong
    // reason.
    o.port = 0;
    o.token = c.token;
    o.insecure_http = c.insecure_http;
    web::Server refused(output, gate, o);
    // Otherwise the message of the row before could satisfy the search below.
    error.clear();
    EXPECT_FALSE(refused.start(error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST(WebServer, OffTheLoopbackOnlyTheListenAddressAndTheNamedHostsAreAnswered) {
  webtest::SyntheticSite site({"u"});
  webtest::FakeGate gate;
  web::WebOutput output(site.info());
  web::ServerOptions o;
  o.host = "127.0.0.2";
  o.port = 0;
  o.token = kToken;
  // Lets the server start off the loopback without TLS; the test above shows it refused without
  // this.
  o.insecure_http = true;
  // Given without a port; the requests below must add the port the server listens on.
  o.allow_hosts = {"velmora.test", "[fd00::7]"};
  web::Server server(output, gate, o);
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  const std::string p = ":" + std::to_string(server.port());
  httplib::Client c("127.0.0.2", server.port());
  c.set_read_timeout(5, 0);
  // Every request goes to the same address and only the Host header varies. A named host passes
  // with the right port, and fails with no port or another one. Loopback names are refused too,
  // since this server doesn't listen there.
  for (const auto& [host, status] : std::vector<std::pair<std::string, int>>{
           {"127.0.0.2" + p, 200}, {"velmora.test" + p, 200}, {"[fd00::7]" + p, 200},
           {"evil.example" + p, 421}, {"velmora.test", 421}, {"velmora.test:1" , 421},
           {"127.0.0.1" + p, 421}, {"localhost" + p, 421}}) {
    SCOPED_TRACE(host);
    auto r = c.Get("/api/units", {{"Host", host}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status) << r->body;
  }
}

TEST(WebServer, StoppingIsPromptWithAStreamOpenAndACommandWaitingForItsLine) {
  Rig rig;
  // A gate that never answers: the command would wait a minute for its line.
  struct SilentGate : site::ControlGate {
    std::vector<std::function<void(const site::ControlOutcome&)>> held;
    std::atomic<int> count{0};
    bool submit(site::ControlCommand command, std::string&) override {
      // Keeps only the callback, so the request stays open until the server gives up on it.
      held.push_back(std::move(command.done));
      // Raised after the push: the test thread looks at the list only once it has seen the count
      // change.
      ++count;
      return true;
    }
  } silent;
  web::ServerOptions o;
  o.port = 0;
  o.allow_control = true;
  o.token = kToken;
  // Far beyond the 1 s allowed for stopping, so a quick stop can't be the timeout running out.
  o.control_timeout = 60s;
  // On the heap, so that the test can destroy the server at a moment of its choosing while both
  // clients are still connected.
  auto server = std::make_unique<web::Server>(*rig.output, silent, o);
  std::string error;
  ASSERT_TRUE(server->start(error)) << error;
  const int port = server->port();  // read once: the server goes while the clients still run
  std::thread stream([port] {
    httplib::Client c("127.0.0.1", port);
    // Never ends the stream from the client's side, so it is open when the server stops.
    c.Get("/api/events", [](const char*, size_t) { return true; });
  });
  std::thread command([port] {
    httplib::Client c("127.0.0.1", port);
    c.Post("/api/units/ahu-1/control", {{"Authorization", std::string("Bearer ") + kToken}},
           "{\"command\":\"off\"}", "application/json");
  });
  // The command must be waiting at the gate before the clock starts; otherwise the stop would be
  // timed with nothing pending.
  wait_until([&] { return silent.count != 0; });
  ASSERT_EQ(silent.count, 1);
  const auto t0 = std::chrono::steady_clock::now();
  // The destructor does the stopping, and its whole duration is what the next line bounds.
  server.reset();
  EXPECT_TIME_LT(std::chrono::steady_clock::now() - t0, 1s);
  // Both requests ended with the server, so the joins return.
  stream.join();
  command.join();
  // The line answering after the server went reaches nobody.
  silent.held[0](site::ControlOutcome{});
}

// Reads held where they start, released by the test: what the server does while a long download
// is being read.
struct HeldReads {
  std::mutex mutex;
  std::condition_variable changed;
  // Counts the reads that have arrived and never goes down, so wait_held() can't miss one.
  int held = 0;
  bool open = false;
  // Counts itself first, then waits. Once open is set it stays set, and later reads pass straight
  // through.
  void hold() {
    std::unique_lock<std::mutex> lock(mutex);
    ++held;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  // False after 20 s without n reads, so that the test can fail and still release the ones that
  // did arrive.
  bool wait_held(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return held >= n; });
  }
  void release() {
    // Setting the flag under the mutex keeps a reader from checking it, missing the wake-up and
    // then sleeping for good.
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(WebServer, DownloadsAreReadOffTheLoopAndBoundedInNumber) {
  // Declared before the rig, so it outlives the server whose read gate refers to it.
  HeldReads reads;
  Rig rig(true, "", [&](web::ServerOptions& o) {
    // As many threads as permitted downloads, so all four can be held at the same time and the
    // fifth meets the limit on downloads.
    o.read_threads = 4;
    o.max_downloads = 4;
    o.read_gate = [&] { reads.hold(); };
  });
  rig.cycle("ahu-1", 1);
  const std::string csv = "/api/units/ahu-1/trend.csv?signal=indoor.return_air_temp_avg";
  std::vector<std::thread> downloads;
  // Sized before the threads start; each thread writes its own element, so no lock is needed.
  std::vector<int> statuses(4, 0);
  for (int i = 0; i < 4; ++i)
    downloads.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", rig.server->port());
      // Outlasts the 20 s that wait_held() may take, so a held download doesn't fail on the
      // client's side.
      c.set_read_timeout(30, 0);
      const auto r = c.Get(csv);
      statuses[i] = r ? r->status : -1;
    });
  const bool all_held = reads.wait_held(4);
  // Not fatal: the threads must still be released and joined below when fewer than four arrive.
  EXPECT_TRUE(all_held);
  if (all_held) {
    // Four downloads are being read: every other client is still answered, on this connection
    // and on new ones.
    auto units = rig.client->Get("/api/units");
    ASSERT_TRUE(units);
    EXPECT_EQ(units->status, 200);
    httplib::Client other("127.0.0.1", rig.server->port());
    auto unit = other.Get("/api/units/ahu-1");
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->status, 200);
    // A fifth download is told to come back, at once.
    auto fifth = other.Get(csv);
    ASSERT_TRUE(fifth);
    EXPECT_EQ(fifth->status, 503) << fifth->body;
    EXPECT_EQ(fifth->get_header_value("Retry-After"), "5");
  }
  // Has to come before the joins, since the downloads can't finish while they are held.
  reads.release();
  for (auto& d : downloads) d.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  // The places are given back: the next download is read.
  auto after = rig.client->Get(csv);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200) << after->body;
  // rfind with position 0 matches only at the start, so this checks that the file opens with its
  // header row.
  EXPECT_EQ(after->body.rfind("time,epoch_ms,indoor.return_air_temp_avg\r\n", 0), 0u) << after->body;
}

// A unit named like a formula, in the alarm log's download: its cells stay text.
TEST(WebServer, AUnitNamedLikeAFormulaIsTextInTheAlarmDownload) {
  webtest::SyntheticSite site({"-A1"});
  webtest::FakeGate gate(&site);
  web::WebOutput output(site.info());
  auto log = std::make_shared<alarm_log::AlarmLog>(std::vector<std::string>{"-A1"}, "");
  std::vector<std::string> warnings;
  log->open(warnings);
  const auto t0 = site::WallClock::now() - 60s;
  site.image("-A1").set_bit(7022, 1);  // smoke
  const site::UnitEvent cycle = site.cycle("-A1", 1, t0);
  // The output and the log both get the cycle, each keeping its own view of the unit.
  output.handle(cycle);
  log->handle(cycle);
  site::UnitEvent raised = webtest::SyntheticSite::simple(Kind::alarm, "-A1", t0);
  raised.raised = true;
  raised.alarm_name = "室内机状态机组烟雾告警";
  raised.alarm_id = "indoor.smoke";
  raised.alarm_label = "Smoke";
  // The signal's place in the catalog, looked up by the same name the event carries.
  raised.alarm_index = site::find_signal(raised.alarm_name);
  raised.seq = 1;
  log->handle(raised);
  web::ServerOptions o;
  o.port = 0;
  o.alarm_log = log;
  web::Server server(output, gate, o);
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
  httplib::Client client("127.0.0.1", server.port());
  const auto r = client.Get("/api/units/-A1/alarms.csv");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // The first data row begins after the CRLF that ends the header row.
  const size_t first_row = r->body.find("\r\n") + 2;
  ASSERT_LT(first_row, r->body.size()) << r->body;
  // A spreadsheet may take a cell that begins with a minus sign for a formula; the apostrophe in
  // front makes it text.
  EXPECT_EQ(r->body.compare(first_row, 5, "'-A1,"), 0) << r->body;
  // No later row may begin with the bare name either.
  EXPECT_EQ(r->body.find("\r\n-A1,"), std::string::npos) << r->body;
}

}  // namespace
