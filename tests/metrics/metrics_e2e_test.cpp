// /metrics end to end: velmora-host serve's output checked by promtool and scraped by a real
// Prometheus server, and poll --metrics-listen answering it for a site without a page.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "process.h"
#include "tests/support/held_port.h"
#include "tests/support/wait.h"
#include "tools/site/signal_catalog.h"

namespace {

using test_support::wait_until;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string body_of(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  r->parse(text.data(), text.data() + text.size(), &v, &errors);
  return v;
}

// A Prometheus server of the test's own: loopback, on a port the test holds, a temporary data
// directory, a scrape every second of `target`. Stopped with SIGTERM at the end.
class Prometheus {
 public:
  Prometheus(const e2e::TempDir& dir, const std::string& target) {
    const std::string config = dir.write(
        "prometheus.yml",
        "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        "scrape_configs:\n  - job_name: velmora\n    static_configs:\n      - targets: ['" +
            target + "']\n");
    const std::vector<std::string> argv = {
        "prometheus", "--config.file=" + config, "--storage.tsdb.path=" + dir.file("tsdb"),
        "--web.listen-address=127.0.0.1:" + std::to_string(port_.port()), "--log.level=warn"};
    const std::vector<std::string> env = e2e::clean_environment();
    const int out = open(dir.file("prometheus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.path.c_str()) != 0) _exit(127);
      dup2(out, 1);
      dup2(out, 2);
      execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(out);
  }
  ~Prometheus() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int waited = 0; waitpid(pid_, &status, WNOHANG) == 0; waited += 20) {
      if (waited > 20000) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The "result" of an instant query, null when it cannot be had.
  Json::Value query(const std::string& promql) const {
    const e2e::Result r = e2e::run({"curl", "-s", "--max-time", "5", "-G", "--data-urlencode",
                                    "query=" + promql,
                                    "http://127.0.0.1:" + std::to_string(port_.port()) + "/api/v1/query"},
                                   10);
    const Json::Value v = parse(r.out);
    if (v["status"].asString() != "success") return Json::Value();
    return v["data"]["result"];
  }

 private:
  test_support::HeldPort port_;
  pid_t pid_ = -1;
};

// Two units on a simulated line; crac-2 reports smoke and a water leak, its return air 23.7 C.
std::string write_site(const e2e::TempDir& dir) {
  dir.write("alarms.json", R"({"bits": {"7022": 1, "7023": 1}, "registers": {"7005": 237}})");
  return dir.write("site.json", R"({
  "name": "hall-b",
  "lines": [{"units": [
    {"name": "crac-1", "slave": 1, "interval_s": 0.2},
    {"name": "crac-2", "slave": 2, "interval_s": 0.2, "scenario": "alarms.json"}]}]
})");
}

}  // namespace

// A running serve site: its /metrics passes promtool, and a Prometheus server scraping it sees
// crac-2's return air as the document has it and the alarm family as the unit's active alarms.
TEST(MetricsEndToEnd, ServeIsScrapedByPrometheus) {
  e2e::TempDir dir;
  const std::string site = write_site(dir);
  e2e::Background serve({"serve", "--site", site, "--listen", "127.0.0.1:0", "--log", dir.file("plugin.log")},
                        dir.file("out"), dir.file("err"));
  const std::string address = e2e::served_address(dir.file("err"));
  ASSERT_FALSE(address.empty()) << e2e::read_file(dir.file("err"));

  std::string answer;
  ASSERT_TRUE(wait_until([&] {
    answer = e2e::http_get(address, "/metrics");
    return contains(answer, "velmora_return_air_temperature_celsius{site=\"hall-b\",unit=\"crac-2\"");
  }, 30)) << answer.substr(0, 2000);
  EXPECT_TRUE(contains(answer, "Content-Type: text/plain; version=0.0.4; charset=utf-8")) << answer.substr(0, 500);

  // promtool: the format, and its lint of names, units, HELP and counters.
  const std::string scraped = dir.write("metrics.txt", body_of(answer));
  const e2e::Result check = e2e::run({"sh", "-c", "promtool check metrics < \"$0\"", scraped}, 60);
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_EQ(check.out + check.err, "");

  // The same rules as the page: a foreign Host is refused.
  const e2e::Result foreign = e2e::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                        "Host: evil.example", "http://" + address + "/metrics"}, 10);
  EXPECT_EQ(foreign.out, "421");

  Prometheus prometheus(dir, address);
  const int temp = site::find_signal("indoor.return_air_temp_avg");
  ASSERT_GE(temp, 0);
  const std::string temp_query =
      "velmora_return_air_temperature_celsius{unit=\"crac-2\",point=\"indoor.return_air_temp_avg\"}";
  Json::Value result;
  ASSERT_TRUE(wait_until([&] {
    result = prometheus.query(temp_query);
    return result.isArray() && result.size() == 1;
  }, 60)) << e2e::read_file(dir.file("prometheus.log"));

  // The document's number (the unit's tenths as the float the plug-in writes) at the point's
  // precision, as the page writes it: 23.7, not the float's 23.700000762939453.
  const Json::Value doc = parse(body_of(e2e::http_get(address, "/api/units/crac-2/document")));
  const Json::Value& in_doc = doc[site::signal_catalog()[temp].name];
  ASSERT_TRUE(in_doc.isDouble()) << doc.toStyledString().substr(0, 300);
  EXPECT_NEAR(in_doc.asDouble(), 23.7, 1e-5);
  const Json::Value page_unit = parse(body_of(e2e::http_get(address, "/api/units/crac-2")));
  const Json::Value& on_page = page_unit["values"][site::signal_catalog()[temp].name];
  EXPECT_EQ(result[0]["value"][1].asString(), "23.7");
  EXPECT_EQ(std::stod(result[0]["value"][1].asString()), on_page.asDouble());
  EXPECT_EQ(result[0]["metric"]["site"].asString(), "hall-b");
  EXPECT_EQ(result[0]["metric"]["job"].asString(), "velmora");

  // The alarm family: every alarm point once per unit, 1 exactly where the unit has an alarm.
  const Json::Value unit = parse(body_of(e2e::http_get(address, "/api/units/crac-2")));
  std::set<std::string> page_alarms;
  for (const Json::Value& a : unit["alarms"]) {
    const int s = site::find_signal(a["name"].asString());
    ASSERT_GE(s, 0) << a["name"].asString();
    page_alarms.insert(site::signal_catalog()[s].id);
  }
  EXPECT_EQ(page_alarms, (std::set<std::string>{"indoor.smoke", "indoor.water_leak"}));
  const Json::Value active = prometheus.query("velmora_alarm_active{unit=\"crac-2\"} == 1");
  std::set<std::string> scraped_alarms;
  for (const Json::Value& r : active) scraped_alarms.insert(r["metric"]["alarm"].asString());
  EXPECT_EQ(scraped_alarms, page_alarms);
  size_t alarm_points = 0;
  for (const auto& s : site::signal_catalog()) alarm_points += s.kind == site::SignalKind::alarm;
  EXPECT_EQ(prometheus.query("velmora_alarm_active{unit=\"crac-2\"}").size(), alarm_points);
  EXPECT_EQ(prometheus.query("velmora_alarm_active{unit=\"crac-1\"} == 1").size(), 0u);

  const e2e::Result r = serve.stop(SIGINT);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// poll --metrics-listen: /metrics and nothing else, while the site polls; off the loopback it
// is refused.
TEST(MetricsEndToEnd, PollAnswersMetricsOnItsOwnAddress) {
  e2e::TempDir dir;
  const std::string site = write_site(dir);
  e2e::Background poll({"poll", "--site", site, "--metrics-listen", "127.0.0.1:0"}, dir.file("out"),
                       dir.file("err"));
  const std::string address = e2e::served_address(dir.file("err"), "metrics on http://");
  ASSERT_FALSE(address.empty()) << e2e::read_file(dir.file("err"));
  std::string answer;
  ASSERT_TRUE(wait_until([&] {
    answer = e2e::http_get(address, "/metrics");
    return contains(answer, "velmora_cycles_completed_total{site=\"hall-b\",unit=\"crac-1\"} ") &&
           contains(answer, "velmora_alarm_active{site=\"hall-b\",unit=\"crac-2\",alarm=\"indoor.smoke\"} 1");
  }, 30)) << answer.substr(0, 2000);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_TRUE(contains(answer, "velmora_output_queue_depth{site=\"hall-b\",output=\"console\"}"));
  for (const char* path : {"/", "/api/units", "/api/units/crac-1/document"})
    EXPECT_EQ(e2e::http_get(address, path).rfind("HTTP/1.1 404", 0), 0u) << path;
  const e2e::Result r = poll.stop(SIGINT);
  EXPECT_EQ(r.exit_code, 0) << r.err;

  const e2e::Result off = e2e::host({"poll", "--site", site, "--cycles", "1", "--metrics-listen", "0.0.0.0:0"});
  EXPECT_EQ(off.exit_code, 2);
  EXPECT_TRUE(contains(off.err, "--metrics-listen 0.0.0.0:0 is off the loopback")) << off.err;
}
