// A fleet across bridged brokers: gateways publish to their region's mosquitto, bridged at QoS 1
// to a central one, while the central broker (the bridge), the regional broker and one gateway
// (kill -9) are restarted. Every alarm transition and command answer a gateway printed arrives at
// the central consumer once its repeats are dropped by their serial; the traffic a unit costs
// the central broker and the burst after a regional restart are measured and printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "tests/fleet/fleet_rig.h"
#include "tests/support/wait.h"
#include "tools/common/parse.h"

namespace {

using fleet_test::Fleet;
using fleet_test::now_s;
using mqtt_test::Message;
using test_support::wait_until;

Json::Value json(const std::string& text) {
  Json::Value v;
  std::string error;
  tools::parse_json(text, v, error);
  return v;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The topic's last level: snapshot, values, state, link, alarm, status, result.
std::string kind_of(const std::string& topic) { return topic.substr(topic.rfind('/') + 1); }

// What the gateways sent, as the central consumer got it live (not what a subscription's
// retained messages repeat, nor the rig's probes).
bool gateway_message(const Message& m) {
  return !m.retained && m.topic.rfind("velmora/fleet-", 0) == 0 &&
         m.topic.find("/control/set") == std::string::npos;
}

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Answers at the central broker to the commands whose id starts with `tag`: distinct serials
// by command id.
std::map<std::string, std::set<uint64_t>> answers(const std::vector<Message>& ms,
                                                  const std::string& tag) {
  std::map<std::string, std::set<uint64_t>> out;
  for (const Message& m : ms) {
    if (!ends_with(m.topic, "/control/result")) continue;
    const Json::Value v = json(m.payload);
    const std::string id = v["id"].asString();
    if (id.rfind(tag + "-", 0) == 0) out[id].insert(v["serial"].asUInt64());
  }
  return out;
}

std::string fixed(double v, int decimals = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// The site of a topic velmora/{site}/...
std::string site_of(const std::string& topic) {
  const size_t from = topic.find('/') + 1;
  return topic.substr(from, topic.find('/', from) - from);
}

// Snapshots that reached the centre in [from, to): all of them, or, given the time each site's
// gateway said "online", those sent by the gateways after it (`gateways`) or those before it.
struct Burst {
  long count = 0, bytes = 0, peak = 0;  // peak: the most bytes in one second
  double first = 0, last = 0;
  std::map<std::string, int> per_topic;
  std::string text() const {
    if (count == 0) return "none";
    return std::to_string(count) + " snapshots, " + fixed(bytes / 1024.0) + " KiB over " +
           fixed(last - first) + " s, at most " + fixed(peak / 1024.0) + " KiB in one second";
  }
};
Burst snapshots(const std::vector<Message>& ms, double from, double to,
                const std::map<std::string, double>* online, bool gateways) {
  Burst b;
  std::map<long, long> per_second;
  for (const Message& m : ms) {
    if (!gateway_message(m) || m.time < from || m.time >= to || kind_of(m.topic) != "snapshot")
      continue;
    if (online != nullptr) {
      const auto o = online->find(site_of(m.topic));
      const bool after = o != online->end() && m.time >= o->second;
      if (after != gateways) continue;
    }
    const long size = static_cast<long>(m.topic.size() + m.payload.size());
    if (b.count == 0) b.first = m.time;
    ++b.count;
    b.bytes += size;
    b.last = m.time;
    ++b.per_topic[m.topic];
    per_second[static_cast<long>(m.time - from)] += size;
  }
  for (const auto& s : per_second) b.peak = std::max(b.peak, s.second);
  return b;
}

class Figures {
 public:
  void add(const std::string& line) {
    std::printf("fleet: %s\n", line.c_str());
    text_ += line + "\n";
  }
  ~Figures() {
    const char* path = std::getenv("VELMORA_FLEET_REPORT");
    if (path != nullptr && *path != '\0') std::ofstream(path) << text_;
  }

 private:
  std::string text_;
};

TEST(Fleet, EveryAlarmAndAnswerArrivesOnceAcrossBridgedBrokersThroughRestarts) {
  if (access("/usr/sbin/mosquitto", X_OK) != 0)
    GTEST_SKIP() << "no mosquitto (scripts/install-deps broker)";
  const fleet_test::Shape shape = fleet_test::Shape::from_environment();
  Fleet fleet(shape);
  Figures figures;
  figures.add(std::to_string(shape.regions) + " regions, " + std::to_string(shape.sites()) +
              " gateways, " + std::to_string(shape.all_units()) +
              " units (1 s cycles, names by id)");
  std::string error;
  ASSERT_TRUE(fleet.start(error)) << error;
  ASSERT_TRUE(fleet.all_snapshots_since(0, 60)) << fleet.gateway_err(0);

  // A quiet stretch: what each unit costs the central broker, commands answered through it.
  const double steady_from = now_s();
  fleet.command_all("a", 23.5);
  sleep_s(shape.steady_s);
  const double steady_to = now_s();
  const size_t units = static_cast<size_t>(shape.all_units());
  ASSERT_TRUE(wait_until([&] { return answers(fleet.seen(), "a").size() >= units; }, 20))
      << fleet.gateway_err(0);
  {
    long messages = 0, bytes = 0;
    std::map<std::string, std::pair<long, long>> by_kind;
    for (const Message& m : fleet.seen()) {
      if (!gateway_message(m) || m.time < steady_from || m.time > steady_to) continue;
      const long b = static_cast<long>(m.topic.size() + m.payload.size());
      ++messages;
      bytes += b;
      by_kind[kind_of(m.topic)].first += 1;
      by_kind[kind_of(m.topic)].second += b;
    }
    const double per = 60.0 / (steady_to - steady_from) / shape.all_units();
    ASSERT_GT(messages, 0);
    figures.add("steady, per unit at the central broker: " + fixed(messages * per) +
                " messages and " + fixed(bytes * per / 1024) + " KiB a minute");
    for (const auto& k : by_kind)
      figures.add("  " + k.first + ": " + fixed(k.second.first * per) + " messages, " +
                  fixed(k.second.second * per / 1024, 2) + " KiB a minute");
  }

  // The central broker restarts: each bridge is cut, its region keeps what is bound for the
  // centre and sends it when the bridge is back.
  fleet.central().stop();
  sleep_s(3);
  ASSERT_TRUE(fleet.central().start()) << fleet.central().log();
  const double central_back = now_s();
  for (int r = 0; r < shape.regions; ++r) {
    const std::string probe = "velmora/probe-again-" + std::to_string(r + 1);
    ASSERT_TRUE(wait_until([&] {
      mqtt_test::publish(fleet.regional(r), probe, "probe");
      sleep_s(0.2);
      for (const Message& m : fleet.seen())
        if (m.topic == probe) return true;
      return false;
    }, 30)) << fleet.regional(r).log();
  }
  const double bridges_back = now_s() - central_back;
  sleep_s(2);
  // What the bridges replay as they reconnect, as far as the consumer (back by then) saw it.
  figures.add("central restart (down 3 s): bridges back after " + fixed(bridges_back) +
              " s; the regions' retained snapshots they replayed: " +
              snapshots(fleet.seen(), central_back, now_s(), nullptr, false).text());

  // Each regional broker restarts: its gateways reconnect, each after a wait of its own, and
  // publish their retained topics and snapshots again. Commands sent meanwhile wait at the
  // central broker in the bridge's session.
  for (int r = 0; r < shape.regions; ++r) fleet.regional(r).stop();
  sleep_s(3);
  fleet.command_all("b", 24);
  const double back = now_s();
  for (int r = 0; r < shape.regions; ++r)
    ASSERT_TRUE(fleet.regional(r).start()) << fleet.regional(r).log();
  // A gateway is back when its own "online" arrives (the regional broker's retained messages,
  // replayed to the bridge as it reconnects, say "offline").
  std::map<std::string, double> online;
  ASSERT_TRUE(wait_until([&] {
    online.clear();
    for (const Message& m : fleet.seen())
      if (gateway_message(m) && m.time >= back && kind_of(m.topic) == "status" &&
          m.payload == "online" && online.count(site_of(m.topic)) == 0)
        online[site_of(m.topic)] = m.time;
    return online.size() >= static_cast<size_t>(shape.sites());
  }, 60)) << online.size() << " gateways online again\n" << fleet.gateway_err(0);
  ASSERT_TRUE(fleet.all_snapshots_since(back, 30));
  sleep_s(2);
  {
    const Burst replayed = snapshots(fleet.seen(), back, now_s(), &online, false);
    const Burst sent = snapshots(fleet.seen(), back, now_s(), &online, true);
    std::vector<double> at;
    for (const auto& o : online) at.push_back(o.second - back);
    std::sort(at.begin(), at.end());
    // One snapshot of each unit per connection.
    EXPECT_EQ(sent.per_topic.size(), static_cast<size_t>(shape.all_units()));
    for (const auto& t : sent.per_topic) EXPECT_LE(t.second, 2) << t.first;
    std::string spread;
    for (double t : at) spread += (spread.empty() ? "+" : " +") + fixed(t);
    figures.add("regional restart (down 3 s): gateways online again at " + spread +
                " s after it was back");
    figures.add("  the gateways' snapshots: " + sent.text() + "; replayed by the bridge " +
                "before them (the region's retained ones): " + replayed.text());
  }

  // One gateway killed outright once the centre holds all it printed, and started again on its
  // journal: its serials go on.
  ASSERT_TRUE(wait_until([&] {
    return fleet.serials_at_central(0).size() >= fleet.printed_by(0).events();
  }, 30));
  fleet.kill_gateway(0);
  sleep_s(1);
  const double restarted = now_s();
  fleet.start_gateway(0);
  ASSERT_TRUE(fleet.all_snapshots_since(restarted, 30, 0)) << fleet.gateway_err(0);
  fleet.command_all("c", 22.5);
  ASSERT_TRUE(wait_until([&] { return answers(fleet.seen(), "c").size() >= units; }, 20))
      << fleet.gateway_err(0);
  sleep_s(3);
  fleet.stop_gateways();

  // Every event each gateway printed reaches the centre: per site the serials 1..N, N what it
  // printed over its runs; repeats are the same message; the alarms are those printed.
  long event_messages = 0, distinct = 0, transitions = 0, answered_b = 0;
  for (int g = 0; g < shape.sites(); ++g) {
    SCOPED_TRACE(fleet.site(g));
    const fleet_test::Printed p = fleet.printed_by(g);
    EXPECT_TRUE(wait_until([&] { return fleet.serials_at_central(g).size() >= p.events(); }, 30))
        << fleet.serials_at_central(g).size() << " of " << p.events();
    const std::map<uint64_t, std::string> serials = fleet.serials_at_central(g);
    ASSERT_EQ(serials.size(), p.events());
    EXPECT_EQ(serials.begin()->first, 1u);
    EXPECT_EQ(serials.rbegin()->first, p.events()) << "no serial missing";

    std::vector<fleet_test::Printed::Alarm> got;
    std::map<std::string, int> answered;
    std::map<uint64_t, std::string> first;
    const std::string base = "velmora/" + fleet.site(g) + "/";
    for (const Message& m : fleet.seen()) {
      if (m.topic.rfind(base, 0) != 0) continue;
      const std::string rest = m.topic.substr(base.size());
      const std::string unit = rest.substr(0, rest.find('/'));
      const bool alarm = ends_with(m.topic, "/alarm");
      if (!alarm && !ends_with(m.topic, "/control/result")) continue;
      ++event_messages;
      const Json::Value v = json(m.payload);
      const uint64_t serial = v["serial"].asUInt64();
      const auto seen = first.find(serial);
      if (seen != first.end()) {
        EXPECT_EQ(seen->second, m.payload) << "a repeat is the same message";
        continue;
      }
      first[serial] = m.payload;
      ++distinct;
      if (alarm) {
        got.push_back({unit, v["event"].asString(), v["id"].asString(), v["seq"].asUInt()});
        EXPECT_EQ(v["name"].asString(), v["id"].asString()) << "named by id";
      } else {
        ++answered[unit];
        if (v["id"].asString().rfind("b-", 0) == 0) ++answered_b;
      }
    }
    std::vector<fleet_test::Printed::Alarm> want = p.alarms;
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << "the alarm events printed, each once";
    EXPECT_EQ(answered, p.answers);
    for (int u = 0; u < shape.units; ++u) {
      long n = 0;
      for (const auto& a : p.alarms) n += a.unit == fleet.unit(u);
      EXPECT_GE(n, 4) << fleet.unit(u) << ": its leaks came and went through the run";
      transitions += n;
    }
  }
  for (const std::string tag : {"a", "c"}) {
    const auto by_id = answers(fleet.seen(), tag);
    EXPECT_EQ(by_id.size(), static_cast<size_t>(shape.all_units())) << tag;
    for (const auto& a : by_id) EXPECT_EQ(a.second.size(), 1u) << a.first << ": answered once";
  }
  figures.add(std::to_string(transitions) + " alarm transitions and " +
              std::to_string(distinct - transitions) + " answers arrived once; " +
              std::to_string(event_messages - distinct) + " repeats dropped by serial; " +
              std::to_string(answered_b) + " of " + std::to_string(shape.all_units()) +
              " commands sent while the regional brokers were down were answered");
}

}  // namespace
