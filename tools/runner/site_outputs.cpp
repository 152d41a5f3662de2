#include "tools/runner/site_outputs.h"
#include "tools/runner/one_unit_site.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "tools/mqtt/mqtt_output.h"
#include "tools/runner/messages.h"

namespace runner {

namespace {

// The site file gives per line and per unit what these flags give for one unit.
const char* one_unit_flag(const Options& o) {
  if (!o.port.empty()) return "--port";
  if (o.baud || o.parity || o.data_bits || o.stop_bits || o.timeout_ms || o.gap_ms)
    return "--baud, --parity, --data-bits, --stop-bits, --timeout and --gap";
  if (o.slave) return "--slave";
  if (!o.settings.empty()) return "--settings";
  if (!o.history.empty()) return "--history";
  if (o.interval != 1.0) return "--interval";
  if (o.simulator_options) return "--scenario, --record, --line-timing and --fault...";
  return nullptr;
}

}  // namespace

int load_site_config(const Options& o, site::SiteConfig& config) {
  std::string error;
  if (o.site.empty()) {
    if (!runner::site_from_options(o, config, error)) return fail(2, error);
    return 0;
  }
  if (const char* flag = one_unit_flag(o))
    return fail(2, std::string(flag) + " cannot go with --site: the site file gives them per "
                   "line and unit (\"port\", \"baud\", ..., \"settings\", \"history\", "
                   "\"interval_s\", \"record\")");
  if (!site::load_site(o.site, config, error)) return fail(2, error);
  return 0;
}

int add_mqtt_output(const Options& o, const site::SiteConfig& config, site::SiteRunner& runner,
                    std::shared_ptr<mqtt::MqttOutput>& out) {
  mqtt::MqttConfig mqtt_config;
  bool enabled = false;
  std::string warning, error;
  if (!mqtt::build_mqtt_config(o.mqtt, config.mqtt, config.name, o.allow_control,
                               std::getenv("VELMORA_MQTT_PASSWORD"), mqtt_config, enabled,
                               warning, error))
    return fail(2, error);
  if (!enabled) return 0;
  if (mqtt_config.journal_dir.empty()) mqtt_config.journal_dir = o.history_dir;
  // Through std::cerr, where each line goes out whole and, under the journal, with its priority.
  mqtt_config.log = [](const std::string& line) {
    std::cerr << "velmora-host: mqtt: " + line + "\n" << std::flush;
  };
  if (!warning.empty()) std::cerr << "velmora-host: " << warning << std::endl;
  out = std::make_shared<mqtt::MqttOutput>(mqtt_config, runner.info(),
                                           o.allow_control ? &runner.gate() : nullptr);
  if (!out->start(error)) return fail(2, error);
  // Alarm events wait in the output's own backlog; documents collapse to the latest.
  runner.add_output(out, 1024);
  return 0;
}

int finish_mqtt_output(const std::shared_ptr<mqtt::MqttOutput>& out) {
  if (!out) return 0;
  out->stop();
  const mqtt::MqttStatus status = out->status();
  if (status.ever_connected) return 0;
  if (status.refused) return 1;  // the output said why when the broker refused
  return fail(1, "mqtt: never reached the broker" +
                     (status.error.empty() ? std::string() : ": " + status.error));
}

MqttRefusalGuard::MqttRefusalGuard(std::shared_ptr<mqtt::MqttOutput> out, site::Site& site) {
  if (!out) return;
  thread_ = std::thread([this, out, &site] {
    while (!done_.load()) {
      const mqtt::MqttStatus status = out->status();
      if (status.ever_connected) return;
      // Again at each turn: a stop asked before the site started still holds once it starts.
      if (status.refused) site.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

MqttRefusalGuard::~MqttRefusalGuard() {
  done_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace runner
