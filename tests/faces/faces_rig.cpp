/*
 * Runs one site in this process with four outputs attached, then reads the standing alarms back
 * from each as a set of point ids, so that they compare directly. start() builds in the order of
 * need: config, broker, subscriber, runner, then the outputs made from the runner's info, and last
 * the site itself. The readers go through pointers that start() fills, so they are for use after
 * it has succeeded. stop() ends the runner but keeps these objects, so their contents can still be
 * read.
 */
#include "tests/faces/faces_rig.h"

#include <unistd.h>

#include <cstdint>
#include <sstream>

#include "tools/common/parse.h"

namespace faces_test {

namespace {

Json::Value parsed(const std::string& text) {
  Json::Value v;
  std::string error;
  tools::parse_json(text, v, error);
  return v;
}

}  // namespace

site::UnitEvent event(site::UnitEvent::Kind kind, const std::string& unit) {
  site::UnitEvent e;
  e.kind = kind;
  e.unit = unit;
  e.time = site::WallClock::now();
  return e;
}

bool FacesRig::broker_installed() { return ::access("/usr/sbin/mosquitto", X_OK) == 0; }

// Members are initialised in the order of their declaration, so dir_ has to stay declared before
// broker_, which is built from it.
FacesRig::FacesRig(const std::string& site_text)
    : dir_("velmora-faces"), site_text_(site_text), broker_(dir_) {}

FacesRig::~FacesRig() { stop(); }

bool FacesRig::start(std::string& error) {
  site::SiteConfig config;
  if (!site::parse_site(site_text_, dir_.path, config, error)) return false;
  if (!broker_.start()) {
    error = "the test's broker did not start: " + broker_.log();
    return false;
  }
  const std::string topics = "velmora/" + config.name + "/";
  // The subscriber listens before the MQTT output connects, so the unit's first alarm events are
  // not missed; mqtt() rebuilds its set from the whole sequence.
  reader_ = std::make_unique<mqtt_test::Subscriber>(dir_, broker_, topics + "#");
  if (!reader_->ready(topics + "probe")) {
    error = "mosquitto_sub did not subscribe";
    return false;
  }
  runner_ = std::make_unique<site::SiteRunner>(config, site::RunOptions{}, VELMORA_PLUGIN_PATH);
  std::vector<std::string> units;
  for (const site::UnitInfo& u : runner_->info().units) units.push_back(u.name);
  log_ = std::make_shared<alarm_log::AlarmLog>(units, dir_.path);
  std::vector<std::string> warnings;
  log_->open(warnings);
  if (!warnings.empty()) {
    error = "the alarm log: " + warnings.front();
    return false;
  }
  page_ = std::make_shared<web::WebOutput>(runner_->info());
  metrics_ = std::make_shared<metrics::MetricsOutput>(runner_->info());
  mqtt::MqttConfig mqtt_config;
  mqtt_config.host = "127.0.0.1";
  mqtt_config.port = broker_.port();
  mqtt_config.log = [](const std::string&) {};
  mqtt_ = std::make_shared<mqtt::MqttOutput>(mqtt_config, runner_->info(), nullptr);
  if (!mqtt_->start(error)) return false;
  for (const std::shared_ptr<site::Output>& face :
       std::vector<std::shared_ptr<site::Output>>{log_, page_, metrics_, mqtt_})
    runner_->add_output(face, 1024);
  // An early return above leaves running_ false, so stop() and the destructor do not touch a
  // runner that is null or was not started.
  running_ = runner_->start(error);
  return running_;
}

void FacesRig::stop() {
  // Makes a second call harmless: the destructor calls stop() again after a test has done so.
  if (!running_) return;
  runner_->stop();
  runner_->wait();
  running_ = false;
}

Ids FacesRig::page(const std::string& unit) const {
  Json::Value v;
  Ids ids;
  // An unknown unit gives a set holding this text, which differs from a set of real ids and shows
  // up in shown().
  if (!page_->unit_json(unit, v)) return {"no unit " + unit};
  for (const Json::Value& a : v["alarms"]) ids.insert(a["point_id"].asString());
  return ids;
}

Ids FacesRig::log(const std::string& unit) const {
  Ids ids;
  for (const alarm_log::Entry& e : log_entries(unit))
    if (e.active()) ids.insert(e.id);
  return ids;
}

std::vector<alarm_log::Entry> FacesRig::log_entries(const std::string& unit) const {
  return log_->entries(unit, 0, INT64_MAX, 1000);
}

std::string FacesRig::log_file(const std::string& unit) const {
  return dir_.file(unit + "/alarms.log");
}

Ids FacesRig::metrics(const std::string& unit) const {
  Ids ids;
  std::istringstream in(metrics_->render());
  const std::string head =
      "velmora_alarm_active{site=\"" + info().name + "\",unit=\"" + unit + "\",alarm=\"";
  for (std::string line; std::getline(in, line);) {
    // Only lines starting with the whole label prefix count. For unit crac-1, a line ending
    // alarm="leak"} 1 yields leak, the text up to the next quote; one ending in 0 is skipped. The
    // space in " 1" keeps a value such as 11 from matching.
    if (line.rfind(head, 0) != 0) continue;
    const size_t end = line.find('"', head.size());
    if (line.size() > 2 && line.compare(line.size() - 2, 2, " 1") == 0)
      ids.insert(line.substr(head.size(), end - head.size()));
  }
  return ids;
}

std::vector<mqtt_test::Message> FacesRig::on(const std::string& unit,
                                             const std::string& topic) const {
  std::vector<mqtt_test::Message> out;
  const std::string whole = "velmora/" + info().name + "/" + unit + "/" + topic;
  for (const mqtt_test::Message& m : reader_->messages())
    if (m.topic == whole) out.push_back(m);
  return out;
}

std::vector<Json::Value> FacesRig::mqtt_alarm_events(const std::string& unit) const {
  std::vector<Json::Value> events;
  for (const mqtt_test::Message& m : on(unit, "alarm")) events.push_back(parsed(m.payload));
  return events;
}

Ids FacesRig::mqtt(const std::string& unit) const {
  Ids ids;
  for (const Json::Value& e : mqtt_alarm_events(unit)) {
    // Replays the events in order: raised, cleared, raised leaves the point standing. A repeated
    // raise or a clear of an absent point changes nothing, as the ids form a set.
    if (e["event"].asString() == "raised") ids.insert(e["point"].asString());
    else ids.erase(e["point"].asString());
  }
  return ids;
}

long FacesRig::mqtt_state_active(const std::string& unit) const {
  const std::vector<mqtt_test::Message> states = on(unit, "state");
  // -1 equals no set's size, so all_show() fails until a state has arrived, even when no alarm is
  // expected.
  if (states.empty()) return -1;
  return static_cast<long>(parsed(states.back().payload)["active_alarms"].asInt64());
}

bool FacesRig::all_show(const std::string& unit, const Ids& ids) const {
  // The faces are read one after another, not at one instant, so while the site runs a change can
  // show in one and not yet in the next.
  return page(unit) == ids && log(unit) == ids && metrics(unit) == ids && mqtt(unit) == ids &&
         mqtt_state_active(unit) == static_cast<long>(ids.size());
}

std::string FacesRig::shown(const std::string& unit) const {
  std::ostringstream out;
  const auto list = [&out](const char* face, const Ids& ids) {
    out << face << ":";
    for (const std::string& id : ids) out << " " << id;
    out << "; ";
  };
  list("page", page(unit));
  list("alarm log", log(unit));
  list("metrics", metrics(unit));
  list("MQTT events", mqtt(unit));
  out << "MQTT state: " << mqtt_state_active(unit) << " active";
  return out.str();
}

}  // namespace faces_test
