/*
 * Builds a two-level tree of brokers, runs gateway processes against the lower level, and gives
 * two accounts of the same events to compare: what the processes wrote to stderr and what a
 * subscriber received at the central broker. The constructor prepares the brokers' settings;
 * start() brings up the central broker, the regional ones, the consumer and the bridges, and only
 * then the gateways, so that their first messages have a path to the centre. A gateway's number
 * indexes its process, its run count and the stderr saved from its ended runs, which lets the
 * printed account span restarts.
 */
#include "tests/fleet/fleet_rig.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include <sys/stat.h>

#include "tests/support/wait.h"
#include "tools/common/parse.h"

namespace fleet_test {

namespace {

// Unset, empty, non-numeric and below 1 all give the fallback; larger values are capped. With
// fallback 3 and most 64, "x" and "0" give 3 and "100" gives 64.
int env_int(const char* name, int fallback, int most) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const int n = std::atoi(v);
  return n < 1 ? fallback : std::min(n, most);
}

// A water leak on every unit, found and mopped up every few seconds, each unit at its own phase:
// alarm transitions all through the run, some of them while a broker is away.
std::string leak_scenario(int unit) {
  std::string events;
  const double period = 5;
  for (int i = 0; i < 360; ++i) {
    // Unit 1 leaks at 3.3 s, is repaired at 8.3 s and leaks again at 13.3 s. The 360 events
    // alternate and end on a repair; for unit 0 that is at 1797 s, so a longer run has no
    // transitions after it.
    const double at = 2 + unit * 1.3 + i * period;
    if (i) events += ",";
    events += "{\"at_s\":" + std::to_string(at) + ",\"" + (i % 2 == 0 ? "fault" : "repair") +
              "\":\"water_leak\"}";
  }
  return "{\"events\":[" + events + "]}";
}

Json::Value parse(const std::string& text) {
  Json::Value v;
  std::string error;
  tools::parse_json(text, v, error);
  return v;
}

}  // namespace

double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Shape Shape::from_environment() {
  Shape s;
  s.regions = env_int("VELMORA_FLEET_REGIONS", 1, 8);
  s.gateways = env_int("VELMORA_FLEET_GATEWAYS", 3, 64);
  s.units = env_int("VELMORA_FLEET_UNITS", 2, 16);
  s.steady_s = env_int("VELMORA_FLEET_STEADY_S", 15, 3600);
  return s;
}

// Compares the same four fields as operator==, so two lists with the same alarms in different
// orders become equal once sorted.
bool Printed::Alarm::operator<(const Alarm& o) const {
  return std::tie(unit, event, id, seq) < std::tie(o.unit, o.event, o.id, o.seq);
}
bool Printed::Alarm::operator==(const Alarm& o) const {
  return std::tie(unit, event, id, seq) == std::tie(o.unit, o.event, o.id, o.seq);
}

size_t Printed::events() const {
  size_t n = alarms.size();
  for (const auto& a : answers) n += static_cast<size_t>(a.second);
  return n;
}

Printed printed(const std::string& err) {
  // The greedy .* lets the alarm's text hold parentheses of its own: the id and seq come from the
  // last group of the form "(id, seq 7)" on the line.
  static const std::regex alarm(R"(unit (\S+) alarm (raised|cleared): .* \((\S+), seq (\d+)\))");
  static const std::regex answer(R"(unit (\S+) control .*: status)");
  Printed p;
  for (const std::string& line : e2e::lines(err)) {
    std::smatch m;
    if (std::regex_search(line, m, alarm))
      p.alarms.push_back({m[1], m[2], m[3], static_cast<unsigned>(std::stoul(m[4]))});
    else if (std::regex_search(line, m, answer))
      ++p.answers[m[1]];
  }
  return p;
}

Fleet::Fleet(Shape shape) : shape_(shape), dir_("velmora-fleet") {
  central_dir_ = std::make_unique<test_support::TempDir>("velmora-central");
  // The central broker is made first because its port is written into each region's bridge
  // settings below.
  central_ = std::make_unique<mqtt_test::Broker>(
      *central_dir_, mqtt_test::BrokerOptions{"", "", false, true, false, ""});
  for (int r = 0; r < shape_.regions; ++r) {
    regional_dirs_.push_back(std::make_unique<test_support::TempDir>("velmora-region"));
    // Alarm events and answers bound for the central broker are kept here while it is away;
    // commands come the other way. The bridge keeps its session at the central broker.
    const std::string bridge =
        "max_queued_messages 100000\n"
        "connection central\n"
        "address 127.0.0.1:" + std::to_string(central_->port()) + "\n"
        "topic velmora/# out 1\n"
        "topic velmora/+/+/control/set in 1\n"
        "cleansession false\n"
        "clientid velmora-bridge-region-" + std::to_string(r + 1) + "\n"
        "restart_timeout 1 4\n"
        "keepalive_interval 10\n"
        "notifications false\n";
    regional_.push_back(std::make_unique<mqtt_test::Broker>(
        *regional_dirs_.back(), mqtt_test::BrokerOptions{"", "", false, true, false, bridge}));
  }
  // One slot for each gateway, by its number; a null pointer means it is not running.
  gateways_.resize(static_cast<size_t>(shape_.sites()));
  finished_err_.resize(gateways_.size());
  runs_.resize(gateways_.size(), 0);
}

Fleet::~Fleet() {
  for (auto& g : gateways_)
    if (g) g->stop(SIGKILL);
}

// With 3 gateways a region, gateway 4 is in region 1 (4 / 3) at place 1 (4 % 3), so its name is
// fleet-2-2.
std::string Fleet::site(int gateway) const {
  return "fleet-" + std::to_string(region_of(gateway) + 1) + "-" +
         std::to_string(gateway % shape_.gateways + 1);
}

std::string Fleet::unit(int u) const { return "crac-" + std::to_string(u + 1); }

std::string Fleet::site_file(int gateway) {
  const std::string name = site(gateway);
  std::string units;
  for (int u = 0; u < shape_.units; ++u) {
    dir_.write(name + "-leak-" + std::to_string(u) + ".json", leak_scenario(u));
    if (u) units += ",";
    // The seed differs for each unit as long as a gateway has at most 16, the cap in
    // from_environment(): gateway 0's last possible seed is 16 and gateway 1's first is 17. It
    // depends on the numbers alone, so a restarted gateway gets the same site file.
    units += "{\"name\":\"" + unit(u) + "\",\"slave\":" + std::to_string(u + 1) +
             ",\"interval_s\":1,\"model\":{\"seed\":" + std::to_string(gateway * 16 + u + 1) +
             "},\"scenario\":\"" + name + "-leak-" + std::to_string(u) + ".json\"}";
  }
  return dir_.write(name + ".json", "{\"name\":\"" + name +
                                        "\",\"mqtt\":{\"names\":\"id\"},\"lines\":[{\"units\":[" +
                                        units + "]}]}");
}

bool Fleet::start(std::string& error) {
  if (!central_->start()) {
    error = "the central broker did not start: " + central_->log();
    return false;
  }
  for (int r = 0; r < shape_.regions; ++r) {
    if (!regional(r).start()) {
      error = "a regional broker did not start: " + regional(r).log();
      return false;
    }
  }
  // For mosquitto_sub, -c asks for a session that outlives the connection, which needs the fixed
  // id given by -i.
  consumer_ = std::make_unique<mqtt_test::Subscriber>(
      *central_dir_, *central_, "velmora/#",
      std::vector<std::string>{"-c", "-i", "velmora-fleet-consumer"});
  if (!consumer_->ready("velmora/probe")) {
    error = "the consumer on the central broker did not subscribe";
    return false;
  }
  // Each region's bridge is up once a message published there reaches the consumer.
  for (int r = 0; r < shape_.regions; ++r) {
    // The probe's name lies outside "velmora/fleet-", so it is not taken for a site's traffic. It
    // is published again on each try, as the bridge may not have been connected for the one
    // before.
    const std::string probe = "velmora/probe-region-" + std::to_string(r + 1);
    const bool up = test_support::wait_until(
        [&] {
          mqtt_test::publish(regional(r), probe, "probe");
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          for (const mqtt_test::Message& m : consumer_->messages())
            if (m.topic == probe) return true;
          return false;
        },
        20);
    if (!up) {
      error = "region " + std::to_string(r + 1) + "'s bridge did not carry a message: " +
              regional(r).log();
      return false;
    }
  }
  for (int g = 0; g < shape_.sites(); ++g) {
    ::mkdir((dir_.path + "/" + site(g) + "-journal").c_str(), 0700);
    start_gateway(g);
  }
  return true;
}

// Each run writes files of its own: the second run of fleet-1-1 uses fleet-1-1-2.err. The journal
// folder carries no run number, so a new run finds what the last one left. End a running gateway
// with kill_gateway() first, because replacing its pointer here does not add its stderr to
// finished_err_.
void Fleet::start_gateway(int gateway) {
  const size_t g = static_cast<size_t>(gateway);
  const std::string name = site(gateway);
  const std::string err = dir_.file(name + "-" + std::to_string(++runs_[g]) + ".err");
  // Port 0 lets the system pick a free port, so the gateways do not collide.
  gateways_[g] = std::make_unique<e2e::Background>(
      std::vector<std::string>{"serve", "--site", site_file(gateway), "--listen", "127.0.0.1:0",
                               "--mqtt",
                               "mqtt://127.0.0.1:" +
                                   std::to_string(regional(region_of(gateway)).port()),
                               "--mqtt-journal", dir_.path + "/" + name + "-journal",
                               "--allow-control"},
      dir_.file(name + "-" + std::to_string(runs_[g]) + ".out"), err);
}

void Fleet::kill_gateway(int gateway) {
  const size_t g = static_cast<size_t>(gateway);
  if (!gateways_[g]) return;
  finished_err_[g] += gateways_[g]->stop(SIGKILL).err;
  // Once its text is in finished_err_ the pointer must be cleared, or gateway_err() would read the
  // same run's file again and count its events twice.
  gateways_[g].reset();
}

void Fleet::stop_gateways() {
  for (size_t g = 0; g < gateways_.size(); ++g) {
    if (!gateways_[g]) continue;
    finished_err_[g] += gateways_[g]->stop(SIGINT, 20).err;
    gateways_[g].reset();
  }
}

std::string Fleet::gateway_err(int gateway) const {
  const size_t g = static_cast<size_t>(gateway);
  std::string text = finished_err_[g];
  if (gateways_[g])
    text += test_support::read_file(
        dir_.file(site(gateway) + "-" + std::to_string(runs_[g]) + ".err"));
  return text;
}

Printed Fleet::printed_by(int gateway) const { return printed(gateway_err(gateway)); }

std::map<uint64_t, std::string> Fleet::serials_at_central(int gateway) const {
  const std::string base = "velmora/" + site(gateway) + "/";
  std::map<uint64_t, std::string> out;
  for (const mqtt_test::Message& m : consumer_->messages()) {
    // The slash that ends base keeps fleet-1-1 from also matching fleet-1-10.
    if (m.topic.rfind(base, 0) != 0) continue;
    const bool event =
        (m.topic.size() > 6 && m.topic.compare(m.topic.size() - 6, 6, "/alarm") == 0) ||
        m.topic.find("/control/result") != std::string::npos;
    if (!event) continue;
    const Json::Value v = parse(m.payload);
    // emplace keeps the first payload for a serial, so repeated deliveries do not raise the count;
    // messages without a serial are left out.
    if (v.isMember("serial")) out.emplace(v["serial"].asUInt64(), m.payload);
  }
  return out;
}

bool Fleet::all_snapshots_since(double since, double timeout_s, int gateway) const {
  const std::string base = gateway < 0 ? "velmora/fleet-" : "velmora/" + site(gateway) + "/";
  const int want = gateway < 0 ? shape_.all_units() : shape_.units;
  return consumer_->wait(
      [&](const std::vector<mqtt_test::Message>& ms) {
        // Topics, not messages, are counted, so a unit that sends three snapshots counts once.
        // Retained copies are refused because they may hold a state from before `since`.
        std::set<std::string> got;
        for (const mqtt_test::Message& m : ms)
          if (m.time >= since && !m.retained && m.topic.rfind(base, 0) == 0 &&
              m.topic.size() > 9 && m.topic.compare(m.topic.size() - 9, 9, "/snapshot") == 0)
            got.insert(m.topic);
        return got.size() >= static_cast<size_t>(want);
      },
      timeout_s);
}

void Fleet::command_all(const std::string& tag, double set_point) {
  for (int g = 0; g < shape_.sites(); ++g)
    for (int u = 0; u < shape_.units; ++u) {
      // Site and unit make the id unique within a tag, as in a-fleet-1-1-crac-1, so each answer
      // can be matched to its command.
      const std::string id = tag + "-" + site(g) + "-" + unit(u);
      mqtt_test::publish(*central_, "velmora/" + site(g) + "/" + unit(u) + "/control/set",
                         "{\"command\":\"return-temp\",\"value\":" + std::to_string(set_point) +
                             ",\"id\":\"" + id + "\"}");
    }
}

}  // namespace fleet_test
