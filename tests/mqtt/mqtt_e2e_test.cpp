// velmora-host poll with --mqtt as a person runs it, against a real mosquitto broker started on
// a loopback port, with mosquitto_sub / mosquitto_pub as the independent clients. Alarms come
// from a unit on a separate `velmora-host simulate` process whose scenario changes by restarting
// it on the same link: the site's line loses its port and reopens it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <thread>
#include <unistd.h>

#include <json/json.h>

#include "process.h"
#include "tests/mqtt/broker.h"
#include "tests/support/wait.h"
#include "tools/common/parse.h"

namespace {

using mqtt_test::Broker;
using mqtt_test::BrokerOptions;
using mqtt_test::Message;
using mqtt_test::Subscriber;
using mqtt_test::TempDir;
using test_support::wait_until;
using Clock = std::chrono::steady_clock;

// The runner under test gets none of the VELMORA_* variables of the shell that runs the tests (a
// password or token exported there would change what it does): the tests name what they need.
const bool kEnvironmentCleared = [] {
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("VELMORA_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
  }
  for (const std::string& n : names) unsetenv(n.c_str());
  return true;
}();

std::string url_of(const Broker& broker) {
  return "mqtt://127.0.0.1:" + std::to_string(broker.port());
}

Json::Value json(const std::string& text) {
  Json::Value v;
  std::string error;
  EXPECT_TRUE(tools::parse_json(text, v, error)) << error << ": " << text.substr(0, 200);
  return v;
}

std::vector<Message> on(const std::vector<Message>& all, const std::string& topic) {
  std::vector<Message> out;
  for (const Message& m : all)
    if (m.topic == topic && m.payload != "probe") out.push_back(m);
  return out;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A document line of `poll --site --json`: the document member is the 801 text itself, cut out as is.
// Only whole lines count: read while poll runs, the file may end in a line still being written.
struct JsonLine {
  std::string unit;
  std::string time;
  std::string document;
};

std::vector<JsonLine> json_lines(const std::string& out) {
  std::vector<JsonLine> lines;
  const std::string member = ",\"document\":";
  for (const std::string& line : e2e::lines(out.substr(0, out.rfind('\n') + 1))) {
    if (line.rfind("{", 0) != 0) continue;  // the plug-in's own lines
    const size_t at = line.find(member);
    if (line.rfind("{\"site\":", 0) != 0 || at == std::string::npos || line.back() != '}') {
      ADD_FAILURE() << "not a document line: " << line.substr(0, 200);
      continue;
    }
    const Json::Value head = json(line.substr(0, at) + "}");
    lines.push_back({head["unit"].asString(), head["time"].asString(),
                     line.substr(at + member.size(), line.size() - at - member.size() - 1)});
  }
  return lines;
}

// The alarm points the scenarios below set (bits of the unit's first status block).
const char* const kSmoke = "室内机状态机组烟雾告警";    // 7022
const char* const kWater = "室内机状态机组水浸绳告警";  // 7023
const char* const kFilter = "室内机状态滤网堵塞告警";   // 7032

struct Event {
  std::string event;
  std::string name;
  bool operator==(const Event& o) const { return event == o.event && name == o.name; }
};
std::ostream& operator<<(std::ostream& out, const Event& e) { return out << e.event << " " << e.name; }

// Scenario A raises smoke and water, B clears smoke and raises the filter, C clears the rest:
// each step one restart of the simulated unit.
const std::vector<std::string> kScenarios = {
    R"({"bits": {"7022": 1, "7023": 1}})",
    R"({"bits": {"7022": 0, "7023": 1, "7032": 1}})",
    R"({"bits": {"7022": 0, "7023": 0, "7032": 0}})",
};
const std::vector<Event> kEvents = {
    {"raised", kSmoke}, {"raised", kWater},     // A
    {"cleared", kSmoke}, {"raised", kFilter},   // B
    {"cleared", kWater}, {"cleared", kFilter},  // C
};
const size_t kEventsAfter[] = {2, 4, 6};
// A simulated unit restarted for the next scenario may come back after the gateway has called it
// offline (three failed cycles): it is probed again every 30 s.
constexpr double kAfterRestartS = 45;

std::vector<Event> events_of(const std::vector<Message>& messages) {
  std::vector<Event> out;
  for (const Message& m : messages) {
    const Json::Value v = json(m.payload);
    out.push_back({v["event"].asString(), v["name"].asString()});
  }
  return out;
}

// The alarm lines velmora-host printed on stderr, as events with their ids and sequence numbers.
struct Printed {
  std::vector<Event> events;
  std::vector<std::string> ids;
  std::vector<unsigned> seqs;
};
Printed printed_alarms(const std::string& err) {
  static const std::regex line(R"(alarm (raised|cleared): (.*) \((\S+), seq (\d+)\))");
  Printed p;
  for (const std::string& l : e2e::lines(err)) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    p.events.push_back({m[1], m[2]});
    p.ids.push_back(m[3]);
    p.seqs.push_back(static_cast<unsigned>(std::stoul(m[4])));
  }
  return p;
}

// A site of one unit on the line `link`, served by `velmora-host simulate` processes in turn;
// mode 0 has the plug-in run the alarm checks (mode 1, the default, leaves them to others).
std::string one_unit_on_link(const TempDir& dir, const std::string& link, double interval_s) {
  return dir.write("site.json", R"({"name": "room-1", "lines": [{"port": ")" + link +
                                    R"(", "timeout_ms": 200, "units": [{"name": "ac1", )"
                                    R"("settings": {"appSetting": {"b_mode": 0}}, "interval_s": )" +
                                    std::to_string(interval_s) + "}]}]}");
}

// The simulated unit in scenario `step`, replacing the one before on the same link.
void serve_scenario(std::unique_ptr<e2e::Simulator>& sim, const TempDir& dir,
                    const std::string& link, size_t step) {
  if (sim) sim->stop();
  sim.reset();
  const std::string file = dir.write("scenario" + std::to_string(step) + ".json", kScenarios[step]);
  sim = std::make_unique<e2e::Simulator>(link, std::vector<std::string>{"--scenario", file});
  ASSERT_TRUE(sim->ready());
}

TEST(MqttEndToEnd, ThreeUnitsPublishTheirJsonDocumentStateAndLink) {
  TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.start()) << broker.log();
  Subscriber all(dir, broker, "velmora/room-1/#");
  ASSERT_TRUE(all.ready("velmora/room-1/probe"));
  // Each unit its own set-point, so that a document published under another unit's name shows.
  std::string units;
  for (int i = 1; i <= 3; ++i) {
    dir.write("ac" + std::to_string(i) + ".json",
              R"({"registers": {"3501": )" + std::to_string(200 + 10 * i) + "}}");
    units += std::string(i > 1 ? ", " : "") + R"({"name": "ac)" + std::to_string(i) +
             R"(", "slave": )" + std::to_string(i) + R"(, "scenario": "ac)" + std::to_string(i) +
             R"(.json", "interval_s": 0.3})";
  }
  const std::string site = dir.write(
      "site.json", R"({"name": "room-1", "lines": [{"units": [)" + units + "]}]}");
  const int cycles = 4;
  const e2e::Result r =
      e2e::host({"poll", "--site", site, "--json", "--cycles", std::to_string(cycles), "--mqtt",
                 url_of(broker), "--mqtt-document"},
                30);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count_of(r.err, "velmora-host: mqtt: connected to 127.0.0.1:"), 1u) << r.err;
  const std::vector<JsonLine> printed = json_lines(r.out);
  ASSERT_EQ(printed.size(), 3u * cycles) << r.out.substr(0, 300);
  ASSERT_TRUE(all.wait([](const std::vector<Message>& ms) {
    return !on(ms, "velmora/room-1/status").empty() &&
           on(ms, "velmora/room-1/status").back().payload == "offline";
  }));

  const std::vector<Message> live = all.messages();
  const std::vector<Message> kept = mqtt_test::retained(dir, broker, "velmora/room-1/#");
  auto kept_on = [&](const std::string& topic) -> std::string {
    const std::vector<Message> ms = on(kept, topic);
    EXPECT_EQ(ms.size(), 1u) << topic;
    return ms.empty() ? std::string() : ms[0].payload;
  };
  const std::vector<Message> status = on(live, "velmora/room-1/status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].payload, "online");
  EXPECT_EQ(kept_on("velmora/room-1/status"), "offline");

  for (int i = 1; i <= 3; ++i) {
    const std::string unit = "ac" + std::to_string(i);
    const std::string base = "velmora/room-1/" + unit;
    SCOPED_TRACE(unit);
    std::vector<const JsonLine*> mine;
    for (const JsonLine& l : printed)
      if (l.unit == unit) mine.push_back(&l);
    ASSERT_EQ(mine.size(), static_cast<size_t>(cycles));

    // Documents: the 801 text with its newline, the same bytes as the --json line carries; one
    // message per change, in the cycles' order.
    std::vector<std::string> changed;
    for (const JsonLine* l : mine)
      if (changed.empty() || changed.back() != l->document) changed.push_back(l->document);
    std::vector<std::string> published;
    for (const Message& m : on(live, base + "/document")) {
      EXPECT_TRUE(m.retained || m.payload.back() == '\n');
      published.push_back(m.payload.substr(0, m.payload.size() - 1));
      EXPECT_EQ(m.payload.back(), '\n');
    }
    EXPECT_EQ(published, changed);
    const std::string document = kept_on(base + "/document");
    EXPECT_EQ(document, mine.back()->document + "\n") << "the retained document is the last";
    EXPECT_EQ(json(document)["机组回风温度"].asDouble(), 20.0 + i);

    const Json::Value state = json(kept_on(base + "/state"));
    EXPECT_TRUE(state["online"].asBool());
    EXPECT_EQ(state["cycles_completed"].asInt(), cycles);
    EXPECT_EQ(state["cycles_broken"].asInt(), 0);
    EXPECT_EQ(state["active_alarms"].asInt(), 0);
    EXPECT_EQ(state["alarm_events_dropped"].asInt(), 0);
    EXPECT_EQ(state["last_cycle"].asString(), mine.back()->time);

    const Json::Value link = json(kept_on(base + "/link"));
    ASSERT_EQ(link["blocks"].size(), 13u) << link;
    for (const Json::Value& block : link["blocks"]) {
      EXPECT_EQ(block["requests"].asInt(), cycles) << block;
      EXPECT_EQ(block["replies"].asInt(), cycles) << block;
      EXPECT_EQ(block["timeouts"].asInt(), 0) << block;
      // The summary table on stderr shows the same counts for the same block.
      EXPECT_NE(r.err.find(unit + "  " + block["name"].asString()), std::string::npos) << block;
    }
    EXPECT_TRUE(on(live, base + "/alarm").empty());
    EXPECT_TRUE(on(live, base + "/control/result").empty());
  }
}

TEST(MqttEndToEnd, AlarmsRaisedAndClearedArriveExactlyOnceInOrder) {
  TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.start()) << broker.log();
  Subscriber alarms(dir, broker, "velmora/room-1/ac1/alarm");
  ASSERT_TRUE(alarms.ready("velmora/room-1/ac1/alarm"));
  const std::string link = dir.file("unit.link");
  std::unique_ptr<e2e::Simulator> sim;
  serve_scenario(sim, dir, link, 0);
  e2e::Background poll({"poll", "--site", one_unit_on_link(dir, link, 0.2), "--mqtt",
                        url_of(broker)},
                       dir.file("poll.out"), dir.file("poll.err"));
  for (size_t step = 0; step < kScenarios.size(); ++step) {
    if (step > 0) serve_scenario(sim, dir, link, step);
    ASSERT_TRUE(alarms.wait([&](const std::vector<Message>& ms) {
      return on(ms, "velmora/room-1/ac1/alarm").size() >= kEventsAfter[step];
    }, kAfterRestartS)) << "scenario " << step << "\n" << e2e::read_file(dir.file("poll.err"));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // nothing more comes
  const e2e::Result r = poll.stop(SIGINT);
  EXPECT_EQ(r.exit_code, 0) << r.err;

  const std::vector<Message> got = on(alarms.messages(), "velmora/room-1/ac1/alarm");
  EXPECT_EQ(events_of(got), kEvents);
  const Printed p = printed_alarms(r.err);
  EXPECT_EQ(p.events, kEvents) << r.err;
  ASSERT_EQ(got.size(), p.seqs.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const Json::Value v = json(got[i].payload);
    EXPECT_FALSE(got[i].retained);
    EXPECT_EQ(v["id"].asString(), p.ids[i]);
    EXPECT_EQ(v["seq"].asUInt(), p.seqs[i]);
    EXPECT_TRUE(std::regex_match(v["time"].asString(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << v;
  }
  // The line was lost and reopened at each restart.
  EXPECT_EQ(count_of(r.err, "line " + link + " reopened"), 2u) << r.err;
  const std::vector<Message> state = mqtt_test::retained(dir, broker, "velmora/room-1/ac1/state");
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(json(state[0].payload)["active_alarms"].asInt(), 0);
}

TEST(MqttEndToEnd, BrokerAwayTwentySecondsLosesNoAlarmEventAndPollingGoesOn) {
  TempDir dir;
  Broker broker(dir, BrokerOptions{"", "", false, true});
  ASSERT_TRUE(broker.start()) << broker.log();
  // A persistent session: the broker keeps the subscription across its restart.
  Subscriber alarms(dir, broker, "velmora/room-1/ac1/alarm", {"-c", "-i", "velmora-e2e-sub"});
  ASSERT_TRUE(alarms.ready("velmora/room-1/ac1/alarm"));
  const std::string link = dir.file("unit.link");
  const std::string err_file = dir.file("poll.err");
  std::unique_ptr<e2e::Simulator> sim;
  serve_scenario(sim, dir, link, 0);
  e2e::Background poll({"poll", "--site", one_unit_on_link(dir, link, 0.5), "--mqtt",
                        url_of(broker)},
                       dir.file("poll.out"), err_file);
  ASSERT_TRUE(alarms.wait([](const std::vector<Message>& ms) {
    return on(ms, "velmora/room-1/ac1/alarm").size() >= kEventsAfter[0];
  }, 20)) << e2e::read_file(err_file);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the subscriber's acks

  broker.stop();
  const auto away = Clock::now();
  ASSERT_TRUE(wait_until([&] {
    return e2e::read_file(err_file).find("velmora-host: mqtt: lost the broker") != std::string::npos;
  }, 10)) << e2e::read_file(err_file);
  // Scenarios B and C while the broker is away: the console sees each event as it comes.
  for (size_t step = 1; step < kScenarios.size(); ++step) {
    serve_scenario(sim, dir, link, step);
    ASSERT_TRUE(wait_until([&] {
      return printed_alarms(e2e::read_file(err_file)).events.size() >= kEventsAfter[step];
    }, 15)) << e2e::read_file(err_file);
  }
  const size_t completed_before = count_of(e2e::read_file(err_file), ": completed,");
  std::this_thread::sleep_until(away + std::chrono::seconds(20));
  // Polling went on without the broker: a cycle every half second.
  EXPECT_GE(count_of(e2e::read_file(err_file), ": completed,"), completed_before + 5);
  EXPECT_EQ(on(alarms.messages(), "velmora/room-1/ac1/alarm").size(), kEventsAfter[0]);

  ASSERT_TRUE(broker.start()) << broker.log();
  ASSERT_TRUE(alarms.wait([](const std::vector<Message>& ms) {
    const auto got = on(ms, "velmora/room-1/ac1/alarm");
    return !got.empty() && json(got.back().payload)["name"] == kFilter &&
           json(got.back().payload)["event"] == "cleared";
  }, 30)) << e2e::read_file(err_file);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const e2e::Result r = poll.stop(SIGINT);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("velmora-host: mqtt: connected again to 127.0.0.1:" +
                       std::to_string(broker.port()) + " (4 alarm events to deliver)"),
            std::string::npos)
      << r.err;

  // The broker may hand its subscriber again an event of before the outage it had not seen
  // acknowledged (its own QoS 1 leg: the same message, time and all); ours come after: each
  // once, in order.
  const std::vector<Message> got = on(alarms.messages(), "velmora/room-1/ac1/alarm");
  std::vector<Event> events = events_of(got);
  const Printed p = printed_alarms(r.err);
  ASSERT_EQ(p.events, kEvents) << r.err;
  std::vector<unsigned> seqs;
  for (const Message& m : got) seqs.push_back(json(m.payload)["seq"].asUInt());
  ASSERT_GE(events.size(), kEvents.size());
  EXPECT_EQ(std::vector<Event>(events.begin(), events.begin() + 2),
            std::vector<Event>(kEvents.begin(), kEvents.begin() + 2));
  size_t rest = 2;
  while (rest < got.size() &&
         (got[rest].payload == got[0].payload || got[rest].payload == got[1].payload))
    ++rest;
  EXPECT_EQ(std::vector<Event>(events.begin() + static_cast<long>(rest), events.end()),
            std::vector<Event>(kEvents.begin() + 2, kEvents.end()));
  EXPECT_EQ(std::vector<unsigned>(seqs.begin() + static_cast<long>(rest), seqs.end()),
            std::vector<unsigned>(p.seqs.begin() + 2, p.seqs.end()));
}

// The unit's return-air set-point and on/off as a document shows them.
double set_point(const Message& document) { return json(document.payload)["机组回风温度"].asDouble(); }
std::string on_off(const Message& document) { return json(document.payload)["开/关机"].asString(); }

TEST(MqttEndToEnd, ControlOverMqttOnlyWithAllowControl) {
  TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.start()) << broker.log();
  const std::string site_text = R"({"name": "room-1", "lines": [{"units": [
      {"name": "ac1", "interval_s": 0.3}]}]})";
  const std::string set_topic = "velmora/room-1/ac1/control/set";
  std::string default_on_off;
  double default_set_point = 0;

  {
    SCOPED_TRACE("with --allow-control");
    Subscriber unit(dir, broker, "velmora/room-1/ac1/#");
    ASSERT_TRUE(unit.ready("velmora/room-1/ac1/probe"));
    e2e::Background poll({"poll", "--site", dir.write("site.json", site_text), "--allow-control",
                          "--mqtt", url_of(broker), "--mqtt-document"},
                         dir.file("poll.out"), dir.file("poll.err"));
    // The broker logs each subscription: commands go once ours is in place.
    ASSERT_TRUE(wait_until([&] { return broker.log().find(" " + set_topic) != std::string::npos; }, 10))
        << broker.log();
    ASSERT_TRUE(unit.wait([](const std::vector<Message>& ms) {
      return !on(ms, "velmora/room-1/ac1/document").empty();
    }));
    const Message first = on(unit.messages(), "velmora/room-1/ac1/document").front();
    default_on_off = on_off(first);
    default_set_point = set_point(first);
    ASSERT_EQ(default_on_off, "开机");
    ASSERT_NE(default_set_point, 27.0);

    ASSERT_TRUE(mqtt_test::publish(broker, set_topic, R"({"command":"return-temp","value":27,"id":"t1"})"));
    ASSERT_TRUE(mqtt_test::publish(broker, set_topic, R"({"command":"off","id":"t2"})"));
    ASSERT_TRUE(unit.wait([](const std::vector<Message>& ms) {
      return on(ms, "velmora/room-1/ac1/control/result").size() >= 2;
    }, 15)) << e2e::read_file(dir.file("poll.err"));
    const std::vector<Message> results = on(unit.messages(), "velmora/room-1/ac1/control/result");
    ASSERT_EQ(results.size(), 2u);
    const Json::Value t1 = json(results[0].payload), t2 = json(results[1].payload);
    EXPECT_EQ(t1["id"], "t1");
    EXPECT_EQ(t1["command"], "return-temp 27");
    EXPECT_EQ(t1["status"], 0);  // the set-point echoed as written
    EXPECT_TRUE(t1["confirmed"].asBool()) << t1;
    EXPECT_EQ(t2["id"], "t2");
    EXPECT_EQ(t2["status"], 0);
    EXPECT_TRUE(t2["confirmed"].asBool()) << t2;
    EXPECT_FALSE(results[0].retained);

    // A document read after both answers shows what the unit was told.
    const size_t seen = on(unit.messages(), "velmora/room-1/ac1/document").size();
    ASSERT_TRUE(unit.wait([&](const std::vector<Message>& ms) {
      return on(ms, "velmora/room-1/ac1/document").size() >= seen + 2;
    }, 10));
    const Message last = on(unit.messages(), "velmora/room-1/ac1/document").back();
    EXPECT_EQ(set_point(last), 27.0);
    EXPECT_EQ(on_off(last), "关机");
    const e2e::Result r = poll.stop(SIGINT);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("unit ac1 control return-temp 27: status 0, confirmed"), std::string::npos)
        << r.err;
  }
  {
    SCOPED_TRACE("without --allow-control");
    // Another site name, so that nothing retained by the first run answers for this one.
    const std::string site2_text = std::regex_replace(site_text, std::regex("room-1"), "room-2");
    const std::string set2 = "velmora/room-2/ac1/control/set";
    Subscriber unit(dir, broker, "velmora/room-2/ac1/#");
    ASSERT_TRUE(unit.ready("velmora/room-2/ac1/probe"));
    e2e::Background poll({"poll", "--site", dir.write("site2.json", site2_text), "--mqtt",
                          url_of(broker), "--mqtt-document"},
                         dir.file("poll2.out"), dir.file("poll2.err"));
    ASSERT_TRUE(unit.wait([](const std::vector<Message>& ms) {
      return !on(ms, "velmora/room-2/ac1/document").empty();
    }));
    ASSERT_TRUE(mqtt_test::publish(broker, set2, R"({"command":"off","id":"t3"})"));
    ASSERT_TRUE(mqtt_test::publish(broker, set2, R"({"command":"return-temp","value":27,"id":"t4"})"));
    const size_t seen = on(unit.messages(), "velmora/room-2/ac1/document").size();
    ASSERT_TRUE(unit.wait([&](const std::vector<Message>& ms) {
      return on(ms, "velmora/room-2/ac1/document").size() >= seen + 3;
    }, 10));
    const e2e::Result r = poll.stop(SIGINT);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(on(unit.messages(), "velmora/room-2/ac1/control/result").empty());
    for (const Message& m : on(unit.messages(), "velmora/room-2/ac1/document")) {
      EXPECT_EQ(on_off(m), default_on_off);
      EXPECT_EQ(set_point(m), default_set_point);
    }
    EXPECT_EQ(broker.log().find(" " + set2), std::string::npos) << "nothing subscribed";
    EXPECT_EQ(r.err.find("control"), std::string::npos) << r.err;
  }
}

// Hostile and doubtful commands from the broker: each is answered (with its id whenever the
// payload can be read), none runs but the valid far-future one, and the gateway keeps polling.
TEST(MqttEndToEnd, HostileCommandsAreAnsweredAndPollingGoesOn) {
  TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.start()) << broker.log();
  const std::string set_topic = "velmora/room-5/ac1/control/set";
  Subscriber unit(dir, broker, "velmora/room-5/ac1/#");
  ASSERT_TRUE(unit.ready("velmora/room-5/ac1/probe"));
  e2e::Background poll({"poll", "--site",
                        dir.write("site.json", R"({"name": "room-5", "lines": [{"units": [
                            {"name": "ac1", "interval_s": 0.3}]}]})"),
                        "--allow-control", "--mqtt", url_of(broker)},
                       dir.file("poll.out"), dir.file("poll.err"));
  ASSERT_TRUE(wait_until([&] { return broker.log().find(" " + set_topic) != std::string::npos; }, 10))
      << broker.log();

  auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
  };
  const std::string later = R"("expires":"2099-01-01T00:00:00Z")";
  struct Case {
    std::string payload;
    std::string id;     // expected in the answer
    std::string error;  // part of the reason; empty: the command runs
  };
  const std::vector<Case> cases = {
      // About 4 KB nested 2 000 deep with an expiry: refused on its size before it is parsed.
      {R"({"command":"on",)" + later + R"(,"x":)" + nested(2000) + "}", "",
       "larger than 1024 bytes"},
      // Within the size, too deep to be a command.
      {R"({"command":"on","id":"d",)" + later + R"(,"x":)" + nested(400) + "}", "",
       "nested too deep"},
      {R"({"command":"on","id":"tr",)" + later + "} trailing", "", "not JSON"},
      {R"({"command":"on","id":"tr2"}{"command":"off"})", "", "not JSON"},
      {std::string(R"({"command":"on","id":"nul"})") + '\0' + R"({"command":"off"})", "",
       "NUL"},
      {R"({"command":"on","id":"old","expires":"2001-01-01T00:00:00Z"})", "old", "expired"},
      {R"({"command":"on","id":"bad","expires":"tomorrow"})", "bad", "\"expires\" must be"},
      {R"({"command":"fly","id":"fly"})", "fly", "unknown command"},
      // Not a whole tenth: written as 0 it would be a different set-point.
      {R"({"command":"return-temp","value":1e-7,"id":"tiny"})", "tiny", "at most one decimal"},
      {R"({"command":"return-temp","value":24.500000001,"id":"near"})", "near",
       "at most one decimal"},
      // The last second of the year 9999 is a time, far ahead: the command runs.
      {R"({"command":"return-temp","value":26.5,"id":"far","expires":"9999-12-31T23:59:59Z"})",
       "far", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 80));
    const size_t before = on(unit.messages(), "velmora/room-5/ac1/control/result").size();
    // From a file: mosquitto_pub's -m stops at a NUL byte.
    const std::string file = dir.write("command.bin", c.payload);
    std::vector<std::string> argv = {"mosquitto_pub"};
    for (const std::string& a : broker.client_args()) argv.push_back(a);
    argv.insert(argv.end(), {"-q", "1", "-t", set_topic, "-f", file});
    ASSERT_EQ(mqtt_test::run(argv).exit_code, 0);
    ASSERT_TRUE(unit.wait([&](const std::vector<Message>& ms) {
      return on(ms, "velmora/room-5/ac1/control/result").size() > before;
    }, 15)) << e2e::read_file(dir.file("poll.err"));
    const Json::Value answer =
        json(on(unit.messages(), "velmora/room-5/ac1/control/result")[before].payload);
    EXPECT_EQ(answer["id"].asString(), c.id) << answer;
    if (c.error.empty()) {
      EXPECT_TRUE(answer["confirmed"].asBool()) << answer;
    } else {
      EXPECT_NE(answer["error"].asString().find(c.error), std::string::npos) << answer;
    }
  }
  // Still polling: the unit's state (at most every 10 s) goes on counting cycles after every
  // hostile command.
  auto cycles = [&] {
    const std::vector<Message> states = on(unit.messages(), "velmora/room-5/ac1/state");
    return states.empty() ? -1 : json(states.back().payload)["cycles_completed"].asInt64();
  };
  const long long now = cycles();
  ASSERT_TRUE(wait_until([&] { return cycles() > now; }, 30)) << e2e::read_file(dir.file("poll.err"));
  const e2e::Result r = poll.stop(SIGINT);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("control return-temp 26.5"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("control on"), std::string::npos) << "no hostile command ran: " << r.err;
  EXPECT_EQ(r.err.find("control off"), std::string::npos) << r.err;
}

TEST(MqttEndToEnd, WrongPasswordEndsTheRunWithOneLineAndNeverShowsIt) {
  TempDir dir;
  const std::string right = "right-horse-battery";
  const std::string wrong = "wrong-staple-7731";
  Broker broker(dir, BrokerOptions{"gw-17", right, false, false});
  ASSERT_TRUE(broker.start()) << broker.log();
  const std::string site = dir.write("site.json", R"({"name": "room-1", "lines": [{"units": [
      {"name": "ac1", "interval_s": 0.3}]}]})");
  const std::string wrong_file = dir.write("wrong.pw", wrong + "\n");
  const std::string right_file = dir.write("right.pw", right + "\n");
  const std::string refusal = "velmora-host: mqtt: the broker at 127.0.0.1:" +
                              std::to_string(broker.port()) + " refused the user name or password";
  struct Case {
    const char* name;
    std::string env;            // VELMORA_MQTT_PASSWORD
    std::string password_file;  // --mqtt-password-file
    bool connects;
  };
  for (const Case& c : std::vector<Case>{{"wrong in the environment", wrong, "", false},
                                         {"wrong in a file", "", wrong_file, false},
                                         {"a file wins over the environment", wrong, right_file, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"env", "VELMORA_MQTT_PASSWORD=" + c.env, VELMORA_HOST_BIN,
                                     "poll", "--site", site, "--mqtt", url_of(broker),
                                     "--mqtt-user", "gw-17"};
    if (!c.password_file.empty()) argv.insert(argv.end(), {"--mqtt-password-file", c.password_file});
    // A refused run must end by itself, long before the cycles asked (a 0.3 s interval: 1 000
    // cycles would outlast the run's limit).
    argv.insert(argv.end(), {"--cycles", c.connects ? "2" : "1000"});
    const e2e::Result r = e2e::run(argv, 20);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.out.find(wrong), std::string::npos);
    EXPECT_EQ(r.err.find(wrong), std::string::npos);
    EXPECT_EQ(r.out.find(right), std::string::npos);
    EXPECT_EQ(r.err.find(right), std::string::npos);
    if (c.connects) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(count_of(r.err, "refused"), 0u) << r.err;
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(e2e::lines_starting(r.err, "velmora-host: mqtt:"), std::vector<std::string>{refusal})
        << r.err;
    EXPECT_EQ(count_of(r.err, "refused"), 1u) << r.err;
    // The last line counts the cycles that were asked, not the one under way; the refusal ended
    // the run far short of them.
    std::smatch counted;
    ASSERT_TRUE(std::regex_search(r.err, counted, std::regex(R"((\d+) of 1000 cycles completed\n)")))
        << r.err;
    EXPECT_LT(std::stol(counted[1]), 1000) << r.err;
  }
  EXPECT_EQ(broker.log().find(wrong), std::string::npos);
}

}  // namespace

namespace {

// --- An independent subscriber's view: every signal rebuilt from snapshot plus values ---

// Where the document holds a name's value: a leaf at the top or inside one of its objects
// ("OBJECT/KEY" names the one inside when the key repeats), or an alarm flag in an AlertArray.
const Json::Value* document_leaf(const Json::Value& doc, const std::string& name, bool flag) {
  const size_t slash = name.find('/');
  std::vector<const Json::Value*> scopes;
  std::string key = name;
  if (slash != std::string::npos) {
    key = name.substr(slash + 1);
    if (doc.isMember(name.substr(0, slash))) scopes.push_back(&doc[name.substr(0, slash)]);
  } else {
    scopes.push_back(&doc);
    for (const std::string& member : doc.getMemberNames())
      if (doc[member].isObject() && member != "AlertArray") scopes.push_back(&doc[member]);
  }
  for (const Json::Value* scope : scopes) {
    const Json::Value* at = flag ? (scope->isMember("AlertArray") ? &(*scope)["AlertArray"] : nullptr)
                                 : scope;
    if (at != nullptr && at->isMember(key) && !(*at)[key].isObject()) {
      const Json::Value& v = (*at)[key];
      if (flag ? v.isBool() : !v.isBool()) return &v;
    }
  }
  return nullptr;
}

// Whether a value from the values or snapshot topic says what the document says, at the
// precision the value was printed with. Null when the document does not hold the name.
std::optional<bool> agrees(const Json::Value& doc, const std::string& name, const Json::Value& v) {
  if (v.isString()) {
    const Json::Value* d = document_leaf(doc, name, false);
    if (d == nullptr || !d->isString()) return std::nullopt;
    return d->asString() == v.asString();
  }
  if (!v.isNumeric()) return std::nullopt;
  const Json::Value* d = document_leaf(doc, name, false);
  if (d != nullptr && d->isNumeric()) {
    Json::StreamWriterBuilder b;
    b["precision"] = 15;
    const std::string printed = Json::writeString(b, v);
    const size_t dot = printed.find('.');
    const int decimals = dot == std::string::npos ? 0 : static_cast<int>(printed.size() - dot - 1);
    const double scale = std::pow(10.0, decimals);
    return std::fabs(std::round(d->asDouble() * scale) / scale - v.asDouble()) < 1e-9;
  }
  const Json::Value* flag = document_leaf(doc, name, true);
  if (flag == nullptr) return std::nullopt;
  return flag->asBool() == (v.asDouble() != 0);
}

}  // namespace

TEST(MqttEndToEnd, AnIndependentSubscriberRebuildsEveryCycleFromSnapshotAndValues) {
  TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.start()) << broker.log();
  Subscriber unit(dir, broker, "velmora/room-1/ac1/#");
  ASSERT_TRUE(unit.ready("velmora/room-1/ac1/probe"));
  const std::string link = dir.file("unit.link");
  std::unique_ptr<e2e::Simulator> sim;
  serve_scenario(sim, dir, link, 0);
  e2e::Background poll({"poll", "--site", one_unit_on_link(dir, link, 0.2), "--json", "--mqtt",
                        url_of(broker)},
                       dir.file("poll.out"), dir.file("poll.err"));
  auto printed = [&] { return json_lines(e2e::read_file(dir.file("poll.out"))).size(); };
  for (size_t step = 0; step < kScenarios.size(); ++step) {
    if (step > 0) serve_scenario(sim, dir, link, step);
    ASSERT_TRUE(unit.wait([&](const std::vector<Message>& ms) {
      return on(ms, "velmora/room-1/ac1/alarm").size() >= kEventsAfter[step];
    }, kAfterRestartS)) << "scenario " << step << "\n" << e2e::read_file(dir.file("poll.err"));
    const size_t seen = printed();
    ASSERT_TRUE(wait_until([&] { return printed() >= seen + 2; }, kAfterRestartS));
  }
  const e2e::Result r = poll.stop(SIGINT);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The state published at the end counts every cycle printed: all before it has arrived.
  const std::string out = e2e::read_file(dir.file("poll.out"));
  std::vector<JsonLine> documents = json_lines(out);
  std::vector<long> cycles;
  for (const std::string& line : e2e::lines(out))
    if (line.rfind("{\"site\":", 0) == 0)
      cycles.push_back(json(line.substr(0, line.find(",\"document\":")) + "}")["cycle"].asInt64());
  ASSERT_EQ(cycles.size(), documents.size());
  ASSERT_FALSE(documents.empty());
  ASSERT_TRUE(unit.wait([&](const std::vector<Message>& ms) {
    const std::vector<Message> states = on(ms, "velmora/room-1/ac1/state");
    return !states.empty() &&
           json(states.back().payload)["cycles_completed"].asUInt64() == documents.size();
  })) << r.err;

  std::vector<Message> updates;
  for (const Message& m : unit.messages())
    if (m.topic == "velmora/room-1/ac1/snapshot" || m.topic == "velmora/room-1/ac1/values")
      updates.push_back(m);
  ASSERT_FALSE(updates.empty());
  ASSERT_EQ(updates.front().topic, "velmora/room-1/ac1/snapshot") << "a snapshot comes first";
  EXPECT_EQ(on(unit.messages(), "velmora/room-1/ac1/document").size(), 0u) << "only on request";

  std::map<std::string, Json::Value> rebuilt;
  size_t next = 0, values_messages = 0, names_changed = 0;
  std::set<std::string> changed_names;
  for (size_t d = 0; d < documents.size(); ++d) {
    SCOPED_TRACE("cycle " + std::to_string(cycles[d]));
    for (; next < updates.size(); ++next) {
      const Json::Value v = json(updates[next].payload);
      if (v["cycle"].asInt64() > cycles[d]) break;
      const bool snapshot = updates[next].topic.find("/snapshot") != std::string::npos;
      if (!snapshot) {
        ++values_messages;
        EXPECT_FALSE(updates[next].retained);
        EXPECT_EQ(v["cycle"].asInt64(), cycles[d]) << "values come with the cycle they changed in";
      }
      for (const std::string& name : v["values"].getMemberNames()) {
        // Only what changed: a values message never repeats a value the subscriber has.
        if (!snapshot) {
          EXPECT_TRUE(rebuilt.count(name) == 0 || rebuilt[name] != v["values"][name]) << name;
          ++names_changed;
          changed_names.insert(name);
        }
        rebuilt[name] = v["values"][name];
      }
    }
    const Json::Value doc = json(documents[d].document);
    size_t compared = 0;
    std::vector<std::string> unknown;
    for (const auto& [name, value] : rebuilt) {
      const std::optional<bool> same = agrees(doc, name, value);
      if (!same) {
        unknown.push_back(name);
        continue;
      }
      ++compared;
      EXPECT_TRUE(*same) << name << ": " << value << " rebuilt, the document says otherwise";
    }
    // Nearly every signal is found in the document (a few alarm keys collapse there).
    EXPECT_GE(compared, rebuilt.size() * 9 / 10) << unknown.size() << " not in the document";
    EXPECT_GE(rebuilt.size(), 400u);
  }
  EXPECT_EQ(next, updates.size()) << "nothing published beyond the last cycle";
  // The two later scenarios flipped alarm flags: each change went out, and far from every signal.
  EXPECT_GE(values_messages, 2u);
  EXPECT_LT(names_changed, 100u);
  for (const char* flag : {kSmoke, kWater, kFilter}) EXPECT_EQ(changed_names.count(flag), 1u) << flag;
  // A subscriber that comes later gets every signal at once.
  const std::vector<Message> kept = mqtt_test::retained(dir, broker, "velmora/room-1/ac1/snapshot");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(json(kept[0].payload)["values"].size(), rebuilt.size());
}

// A gateway killed (kill -9) while its broker is away for 20 s keeps what it raised in its
// journal: restarted on the same journal, it delivers every event once the broker is back, in
// order, their serial numbers going on from the first run's.
TEST(MqttEndToEnd, AGatewayKilledDuringAnOutageLosesNoAlarmEvent) {
  TempDir dir;
  Broker broker(dir, BrokerOptions{"", "", false, true});
  ASSERT_TRUE(broker.start()) << broker.log();
  Subscriber alarms(dir, broker, "velmora/room-1/ac1/alarm", {"-c", "-i", "velmora-e2e-journal"});
  ASSERT_TRUE(alarms.ready("velmora/room-1/ac1/alarm"));
  const std::string journal = dir.path + "/journal";
  ASSERT_EQ(mqtt_test::run({"mkdir", journal}).exit_code, 0);
  const std::string link = dir.file("unit.link");
  const std::string site = one_unit_on_link(dir, link, 0.5);
  std::unique_ptr<e2e::Simulator> sim;
  serve_scenario(sim, dir, link, 0);
  auto first = std::make_unique<e2e::Background>(
      std::vector<std::string>{"poll", "--site", site, "--mqtt", url_of(broker), "--mqtt-journal",
                               journal},
      dir.file("poll1.out"), dir.file("poll1.err"));
  ASSERT_TRUE(alarms.wait([](const std::vector<Message>& ms) {
    return on(ms, "velmora/room-1/ac1/alarm").size() >= kEventsAfter[0];
  }, 20)) << e2e::read_file(dir.file("poll1.err"));

  broker.stop();
  const auto away = Clock::now();
  ASSERT_TRUE(wait_until([&] {
    return e2e::read_file(dir.file("poll1.err")).find("velmora-host: mqtt: lost the broker") !=
           std::string::npos;
  }, 10));
  serve_scenario(sim, dir, link, 1);
  ASSERT_TRUE(wait_until([&] {
    return printed_alarms(e2e::read_file(dir.file("poll1.err"))).events.size() >= kEventsAfter[1];
  }, 15)) << e2e::read_file(dir.file("poll1.err"));
  // The console and the MQTT output hear each event on threads of their own: an event printed is
  // not yet journaled. Killed once the journal holds every event, the gateway owes all of them.
  auto journaled = [&] {
    const std::string text = e2e::read_file(journal + "/room-1.mqtt-journal");
    size_t n = 0;
    for (size_t at = text.find("\"topic\":\"velmora/room-1/ac1/alarm\""); at != std::string::npos;
         at = text.find("\"topic\":\"velmora/room-1/ac1/alarm\"", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return journaled() >= kEventsAfter[1]; }, 10))
      << journaled() << " journaled\n" << e2e::read_file(journal + "/room-1.mqtt-journal");
  const e2e::Result killed = first->stop(SIGKILL);
  first.reset();
  const Printed before = printed_alarms(killed.err);
  ASSERT_EQ(before.events.size(), kEventsAfter[1]) << killed.err;

  e2e::Background second({"poll", "--site", site, "--mqtt", url_of(broker), "--mqtt-journal",
                          journal},
                         dir.file("poll2.out"), dir.file("poll2.err"));
  // The second run's own events: the plug-in starts afresh, so it raises again what scenario B
  // has, and clears it in scenario C.
  ASSERT_TRUE(wait_until([&] {
    return printed_alarms(e2e::read_file(dir.file("poll2.err"))).events.size() >= 2;
  }, 20)) << e2e::read_file(dir.file("poll2.err"));
  serve_scenario(sim, dir, link, 2);
  ASSERT_TRUE(wait_until([&] {
    return printed_alarms(e2e::read_file(dir.file("poll2.err"))).events.size() >= 4;
  }, 20)) << e2e::read_file(dir.file("poll2.err"));
  // All of it while the broker was still away: the second run never reached it.
  EXPECT_EQ(e2e::read_file(dir.file("poll2.err")).find("velmora-host: mqtt: connected"), std::string::npos)
      << e2e::read_file(dir.file("poll2.err"));
  std::this_thread::sleep_until(away + std::chrono::seconds(20));
  ASSERT_TRUE(broker.start()) << broker.log();
  const size_t second_events = printed_alarms(e2e::read_file(dir.file("poll2.err"))).events.size();
  ASSERT_TRUE(alarms.wait([&](const std::vector<Message>& ms) {
    std::set<uint64_t> serials;
    for (const Message& m : on(ms, "velmora/room-1/ac1/alarm"))
      serials.insert(json(m.payload)["serial"].asUInt64());
    return serials.size() >= before.events.size() + second_events;
  }, 60)) << [&] {
    std::string got;
    for (const Message& m : on(alarms.messages(), "velmora/room-1/ac1/alarm")) got += m.payload + "\n";
    return got + e2e::read_file(dir.file("poll2.err"));
  }();
  const e2e::Result r = second.stop(SIGINT);
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // Each serial once or more, the first time of each in order; the first run's events are the
  // ones it printed, in its order; the second run's serials go on after them.
  const std::vector<Message> got = on(alarms.messages(), "velmora/room-1/ac1/alarm");
  std::map<uint64_t, Json::Value> by_serial;
  std::vector<uint64_t> first_seen;
  for (const Message& m : got) {
    const Json::Value v = json(m.payload);
    const uint64_t serial = v["serial"].asUInt64();
    if (by_serial.count(serial) == 0) {
      first_seen.push_back(serial);
      by_serial[serial] = v;
    } else {
      EXPECT_EQ(by_serial[serial], v) << "a repeat is the same event";
    }
  }
  EXPECT_TRUE(std::is_sorted(first_seen.begin(), first_seen.end()));
  ASSERT_GE(by_serial.size(), before.events.size() + second_events);
  auto it = by_serial.begin();
  for (size_t i = 0; i < before.events.size(); ++i, ++it) {
    EXPECT_EQ(it->first, i + 1) << "no serial missing";
    EXPECT_EQ((Event{it->second["event"].asString(), it->second["name"].asString()}),
              before.events[i]);
    EXPECT_EQ(it->second["seq"].asUInt(), before.seqs[i]);
  }
  for (; it != by_serial.end(); ++it) EXPECT_GT(it->first, before.events.size());
  EXPECT_NE(r.err.find("alarm events and answers from the journal wait for the broker"),
            std::string::npos)
      << r.err;
}

// A broker that restarts without keeping sessions forgets the gateway's subscriptions: the
// gateway subscribes to its command topics again when it is back, and a command then is carried.
TEST(MqttEndToEnd, CommandTopicsAreSubscribedAgainAfterABrokerRestart) {
  TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.start()) << broker.log();
  const std::string set_topic = "velmora/room-3/ac1/control/set";
  const std::string err_file = dir.file("poll.err");
  e2e::Background poll({"poll", "--site", dir.write("site.json", R"({"name": "room-3", "lines":
                          [{"units": [{"name": "ac1", "interval_s": 0.3}]}]})"),
                        "--allow-control", "--mqtt", url_of(broker)},
                       dir.file("poll.out"), err_file);
  const auto subscriptions = [&] {
    const std::string log = broker.log();
    size_t n = 0;
    for (size_t at = log.find(" " + set_topic); at != std::string::npos;
         at = log.find(" " + set_topic, at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return subscriptions() >= 1; }, 10)) << broker.log();

  broker.stop();
  ASSERT_TRUE(wait_until([&] {
    return e2e::read_file(err_file).find("velmora-host: mqtt: lost the broker") != std::string::npos;
  }, 10)) << e2e::read_file(err_file);
  // The restarted broker writes a log of its own: a subscription in it is the gateway's new one.
  ASSERT_TRUE(broker.start()) << broker.log();
  ASSERT_TRUE(wait_until([&] { return subscriptions() >= 1; }, 60))
      << e2e::read_file(err_file) << broker.log();

  Subscriber results(dir, broker, "velmora/room-3/ac1/control/result");
  ASSERT_TRUE(results.ready("velmora/room-3/ac1/control/result"));
  ASSERT_TRUE(mqtt_test::publish(broker, set_topic, R"({"command":"return-temp","value":23.5,"id":"after"})"));
  ASSERT_TRUE(results.wait([](const std::vector<Message>& ms) {
    return !on(ms, "velmora/room-3/ac1/control/result").empty();
  }, 15)) << e2e::read_file(err_file);
  const Json::Value answer = json(on(results.messages(), "velmora/room-3/ac1/control/result").front().payload);
  EXPECT_EQ(answer["id"], "after");
  EXPECT_TRUE(answer["confirmed"].asBool()) << answer;
  const e2e::Result r = poll.stop(SIGINT);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}
