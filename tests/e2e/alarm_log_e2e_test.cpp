// The alarm log of velmora-host serve across a restart, and its downloads: a simulated unit whose
// scenario raises alarms, its history directory kept between the two runs.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "process.h"

namespace {

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

Answer get(const std::string& address, const std::string& path) {
  Answer a;
  const std::string whole = e2e::http_get(address, path);
  const size_t end = whole.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.head = whole.substr(0, end);
  a.body = whole.substr(end + 4);
  if (a.head.size() > 12) a.status = std::stoi(a.head.substr(9, 3));
  return a;
}

Json::Value json(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string why;
  std::istringstream in(text);
  Json::parseFromStream(b, in, &v, &why);
  return v;
}

// serve on a free port, the address it printed.
struct Serve {
  Serve(const e2e::TempDir& dir, const std::string& scenario, const std::string& history, int run)
      : err(dir.file("err" + std::to_string(run))),
        process({"serve", "--listen", "127.0.0.1:0", "--interval", "0.2", "--scenario", scenario,
                 "--history-dir", history},
                dir.file("out" + std::to_string(run)), err),
        address(e2e::served_address(err)) {}
  std::string err;
  e2e::Background process;
  std::string address;
};

// The unit's alarm log once `done` holds for it (up to 20 s).
template <typename Done>
Json::Value wait_for_log(const std::string& address, Done done) {
  Json::Value log;
  for (int i = 0; i < 400; ++i) {
    log = json(get(address, "/api/units/unit/alarms").body);
    if (done(log["alarms"])) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return log;
}

const Json::Value* named(const Json::Value& alarms, const std::string& part) {
  for (const Json::Value& a : alarms)
    if (a["name"].asString().find(part) != std::string::npos) return &a;
  return nullptr;
}

// The rows of a CSV text as Python's csv module reads them.
std::vector<std::vector<std::string>> python_csv(const e2e::TempDir& dir, const std::string& text) {
  const std::string file = dir.write("download.csv", text);
  const e2e::Result r = e2e::run(
      {"python3", "-c",
       "import csv, json, sys\n"
       "print(json.dumps(list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8'), strict=True))))",
       file});
  std::vector<std::vector<std::string>> rows;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const Json::Value& row : json(r.out)) {
    rows.emplace_back();
    for (const Json::Value& f : row) rows.back().push_back(f.asString());
  }
  return rows;
}

const char kSmoke[] = "烟雾";   // bit 7022
const char kWater[] = "水浸";   // bit 7023

}  // namespace

// Alarms raised before a restart are listed after it: the one still active stays one alarm with
// its first time, the one that cleared while serve was down is closed at the first cycle; the
// downloads open as CSV. The history folder is new at the first start: made before the alarm
// log opens its file in it, so nothing is kept only in memory.
TEST(AlarmLogEndToEnd, AlarmsRaisedBeforeARestartAreListedAfterItWithTheirDurations) {
  e2e::TempDir dir;
  const std::string history = dir.path + "/history";
  const std::string both = dir.write("both.json", R"({"bits": {"7022": 1, "7023": 1}, "registers": {"7005": 263}})");
  const std::string smoke_only = dir.write("smoke.json", R"({"bits": {"7022": 1}, "registers": {"7005": 263}})");

  int64_t smoke_raised = 0, water_raised = 0;
  {
    Serve first(dir, both, history, 1);
    ASSERT_FALSE(first.address.empty()) << e2e::read_file(first.err);
    const Json::Value log = wait_for_log(first.address, [](const Json::Value& a) {
      return named(a, kSmoke) != nullptr && named(a, kWater) != nullptr;
    });
    ASSERT_NE(named(log["alarms"], kSmoke), nullptr) << log;
    ASSERT_NE(named(log["alarms"], kWater), nullptr) << log;
    EXPECT_TRUE((*named(log["alarms"], kWater))["active"].asBool());
    smoke_raised = (*named(log["alarms"], kSmoke))["raised_ms"].asInt64();
    water_raised = (*named(log["alarms"], kWater))["raised_ms"].asInt64();
    const e2e::Result r = first.process.stop(SIGINT);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("kept in memory"), std::string::npos) << r.err;
  }
  const int64_t restarted = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();

  Serve second(dir, smoke_only, history, 2);
  ASSERT_FALSE(second.address.empty()) << e2e::read_file(second.err);
  const Json::Value log = wait_for_log(second.address, [](const Json::Value& a) {
    const Json::Value* water = named(a, kWater);
    return water != nullptr && !(*water)["active"].asBool();
  });
  const Json::Value& alarms = log["alarms"];
  ASSERT_EQ(alarms.size(), 2u) << log;  // the smoke alarm reported again is no new alarm
  const Json::Value& smoke = *named(alarms, kSmoke);
  const Json::Value& water = *named(alarms, kWater);
  EXPECT_EQ(smoke["raised_ms"].asInt64(), smoke_raised);
  EXPECT_TRUE(smoke["active"].asBool());
  EXPECT_TRUE(smoke["cleared_ms"].isNull());
  EXPECT_GE(smoke["duration_s"].asDouble(), (restarted - smoke_raised) / 1000.0);
  EXPECT_EQ(water["raised_ms"].asInt64(), water_raised);
  ASSERT_FALSE(water["active"].asBool()) << log;
  const int64_t cleared = water["cleared_ms"].asInt64();
  EXPECT_GE(cleared, restarted);
  EXPECT_DOUBLE_EQ(water["duration_s"].asDouble(), (cleared - water_raised) / 1000.0);
  // Newest raised first.
  EXPECT_GE(alarms[0]["raised_ms"].asInt64(), alarms[1]["raised_ms"].asInt64());

  const Answer csv = get(second.address, "/api/units/unit/alarms.csv");
  ASSERT_EQ(csv.status, 200) << csv.head;
  EXPECT_NE(csv.head.find("Content-Type: text/csv"), std::string::npos) << csv.head;
  EXPECT_NE(csv.head.find("Content-Disposition: attachment; filename=\"unit-alarms.csv\""),
            std::string::npos) << csv.head;
  const auto rows = python_csv(dir, csv.body);
  ASSERT_EQ(rows.size(), 3u) << csv.body;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"unit", "alarm", "alarm_id", "raised", "cleared",
                                               "duration_s", "active"}));
  for (size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 7u);
    EXPECT_EQ(rows[i][0], "unit");
    const bool is_water = rows[i][1].find(kWater) != std::string::npos;
    EXPECT_EQ(rows[i][6], is_water ? "no" : "yes") << csv.body;
    EXPECT_EQ(rows[i][4].empty(), !is_water) << csv.body;
    if (is_water) {
      EXPECT_DOUBLE_EQ(std::stod(rows[i][5]), (cleared - water_raised) / 1000.0);
    }
  }

  // The trend of the return-air temperature: both runs' cycles from the history, 26.3 degrees.
  const Answer trend = get(second.address, "/api/units/unit/trend.csv?signal=indoor.return_air_temp_avg");
  ASSERT_EQ(trend.status, 200) << trend.head << trend.body;
  EXPECT_NE(trend.head.find("filename=\"unit-indoor.return_air_temp_avg.csv\""), std::string::npos);
  const auto points = python_csv(dir, trend.body);
  ASSERT_GE(points.size(), 3u) << trend.body;
  EXPECT_EQ(points[0], (std::vector<std::string>{"time", "epoch_ms", "indoor.return_air_temp_avg"}));
  for (size_t i = 1; i < points.size(); ++i) {
    ASSERT_EQ(points[i].size(), 3u);
    EXPECT_EQ(points[i][2], "26.3");
    if (i > 1) {
      EXPECT_GE(std::stoll(points[i][1]), std::stoll(points[i - 1][1]));
    }
  }
  // A range before the unit ran holds no point and no alarm.
  EXPECT_EQ(python_csv(dir, get(second.address, "/api/units/unit/trend.csv?signal=indoor.return_air_temp_avg&from=0&to=1000").body).size(), 1u);
  EXPECT_EQ(json(get(second.address, "/api/units/unit/alarms?from=0&to=1000").body)["alarms"].size(), 0u);
  // The site's view: every unit's alarms.
  EXPECT_EQ(json(get(second.address, "/api/alarms").body)["alarms"].size(), 2u);

  // Bad input: refused with the reason, never a partial answer.
  const struct {
    const char* path;
    int status;
  } refusals[] = {
      {"/api/units/unit/alarms?from=abc", 400},
      {"/api/units/unit/alarms?from=-5", 400},
      {"/api/units/unit/alarms?from=2000&to=1000", 400},
      {"/api/units/unit/alarms?from=0&to=99999999999", 400},  // longer than 31 days
      {"/api/units/unit/alarms?from=1&from=2", 400},
      {"/api/units/unit/alarms?since=1", 400},
      {"/api/units/unit/alarms.csv?to=1e9", 400},
      {"/api/units/unit/trend.csv", 400},
      {"/api/units/unit/trend.csv?signal=no.such_point", 400},
      {"/api/units/unit/trend.csv?signal=indoor.power_state", 400},  // a status point
      {"/api/units/nobody/alarms", 404},
      {"/api/units/nobody/alarms.csv", 404},
      {"/api/units/nobody/trend.csv?signal=indoor.return_air_temp_avg", 404},
  };
  for (const auto& r : refusals) {
    const Answer a = get(second.address, r.path);
    EXPECT_EQ(a.status, r.status) << r.path << "\n" << a.body;
    EXPECT_TRUE(json(a.body)["error"].isString()) << r.path << "\n" << a.body;
  }
  EXPECT_EQ(second.process.stop(SIGINT).exit_code, 0);
}
