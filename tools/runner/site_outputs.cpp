/*
 * Turns the options and the site configuration into the outputs hung on a SiteRunner: MQTT or
 * Sparkplug, alarm log, metrics, Modbus TCP and SNMP. The configuration comes first, then the
 * history folders, because the alarm log and the MQTT journal may be kept under the same
 * directory; the outputs follow before the site starts. An int result is 0 or the exit code: 1
 * when the metrics server cannot start or the broker was never reached, 2 for the other failures.
 */
#include "tools/runner/site_outputs.h"
#include "tools/runner/one_unit_site.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "tools/alarm_log/alarm_log.h"
#include "tools/history/unit_history.h"
#include "tools/metrics/metrics_output.h"
#include "tools/modbus_tcp/face.h"
#ifdef VELMORA_HAVE_SNMP
#include "tools/snmp/face.h"
#endif
#include "velmora_version.h"
#include "tools/mqtt/mqtt_output.h"
#include "tools/runner/messages.h"
#include "tools/sparkplug/sparkplug_output.h"
#include "tools/web/request.h"
#include "tools/web/server.h"
#include "tools/web/web_output.h"

namespace runner {

namespace {

// The site file gives per line and per unit what these flags give for one unit.
const char* one_unit_flag(const Options& o) {
  // The first match wins, so --port together with --slave is reported as "--port" alone. An
  // interval of exactly 1.0 counts as not given.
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
    if (!o.history_dir.empty()) config.set_history_dir(o.history_dir);
    return 0;
  }
  // Checked before the file is read, so a clash of flags is reported even when the file has faults
  // of its own.
  if (const char* flag = one_unit_flag(o))
    return fail(2, std::string(flag) + " cannot go with --site: the site file gives them per "
                   "line and unit (\"port\", \"baud\", ..., \"settings\", \"history\", "
                   "\"interval_s\", \"record\")");
  if (!site::load_site(o.site, config, error)) return fail(2, error);
  // A file a day per unit that names no history file, so that its trends reach back past this
  // run and the folder keeps to the site's limits.
  if (!o.history_dir.empty()) config.set_history_dir(o.history_dir);
  return 0;
}

int make_history_folders(const Options& o, const site::SiteConfig& config) {
  // Only the folder from the options is made here; a history path set in the site file alone does
  // not lead to one.
  if (o.history_dir.empty()) return 0;
  std::vector<std::string> units;
  for (const auto& line : config.lines)
    for (const auto& unit : line.units) units.push_back(unit.name);
  std::string error;
  if (!history::make_folders(o.history_dir, units, error)) return fail(2, error);
  return 0;
}

std::string mqtt_fault(const site::SiteConfig& config, const std::string& error) {
  return mqtt::names_site_key(error) ? "site file " + config.file + ": " + error : error;
}

int add_mqtt_output(const Options& o, const site::SiteConfig& config, site::SiteRunner& runner,
                    std::shared_ptr<mqtt::Publisher>& out) {
  mqtt::MqttConfig mqtt_config;
  bool enabled = false;
  std::string warning, error;
  // getenv gives null when the variable is unset, and that null is passed on as it is.
  if (!mqtt::build_mqtt_config(o.mqtt, config.mqtt, config.name, o.allow_control,
                               std::getenv("VELMORA_MQTT_PASSWORD"), mqtt_config, enabled,
                               warning, error))
    return fail(2, mqtt_fault(config, error));
  // Leaves before the warning is printed, with `out` still empty; finish_mqtt_output and
  // MqttRefusalGuard both take an empty `out` as nothing to do.
  if (!enabled) return 0;
  if (!warning.empty()) std::cerr << "velmora-host: " << warning << std::endl;
  // The Sparkplug form returns from this branch, so the journal default and the journal check
  // below apply to the JSON form alone.
  if (mqtt_config.form == "sparkplug") {
    mqtt_config.log = [](const std::string& line) {
      std::cerr << "velmora-host: sparkplug: " + line + "\n" << std::flush;
    };
    // A null gate is how the output learns that control is not allowed.
    out = std::make_shared<sparkplug::SparkplugOutput>(mqtt_config, runner.info(),
                                                       o.allow_control ? &runner.gate() : nullptr);
    // Started before it is added, so a failed start leaves the runner without this output,
    // although `out` is already set.
    if (!out->start(error)) return fail(2, error);
    // It keeps each unit's latest values: a queue of events to catch up on is enough.
    runner.add_output(out, 256);
    return 0;
  }
  // The journal falls back to the history folder; with neither given the directory stays empty.
  if (mqtt_config.journal_dir.empty()) mqtt_config.journal_dir = o.history_dir;
  if (!mqtt::check_journal_place(mqtt_config, config.name, error)) return fail(2, error);
  // Through std::cerr, where each line goes out whole and, under the journal, with its priority.
  mqtt_config.log = [](const std::string& line) {
    std::cerr << "velmora-host: mqtt: " + line + "\n" << std::flush;
  };
  out = std::make_shared<mqtt::MqttOutput>(mqtt_config, runner.info(),
                                           o.allow_control ? &runner.gate() : nullptr);
  if (!out->start(error)) return fail(2, error);
  // Alarm events wait in the output's own backlog; documents collapse to the latest.
  runner.add_output(out, 1024);
  return 0;
}

std::shared_ptr<alarm_log::AlarmLog> add_alarm_log(const Options& o, const site::SiteConfig& config,
                                                   site::SiteRunner& runner) {
  std::vector<std::string> units;
  for (const auto& line : config.lines)
    for (const auto& unit : line.units) units.push_back(unit.name);
  // Kept as long as the site keeps its history.
  alarm_log::Bounds bounds;
  // The limit is taken from the first unit of the first line and used for every unit's log. The
  // cast comes before the multiplications because 30 days make 2,592,000,000 ms, more than a
  // 32-bit int holds. Without a line or a unit there the default bound stays.
  if (!config.lines.empty() && !config.lines.front().units.empty())
    bounds.file.max_age_ms =
        static_cast<int64_t>(config.lines.front().units.front().history_limits.days) * 24 * 3600 * 1000;
  auto log = std::make_shared<alarm_log::AlarmLog>(units, o.history_dir, bounds);
  std::vector<std::string> warnings;
  // Opened before it joins the runner, so earlier events are read back before new ones arrive.
  log->open(warnings);
  for (const std::string& w : warnings) std::cerr << "velmora-host: " << w << std::endl;
  // Alarm events are never dropped; the documents it ignores may be.
  runner.add_output(log, 1024);
  return log;
}

int finish_mqtt_output(const std::shared_ptr<mqtt::Publisher>& out) {
  if (!out) return 0;
  // Stopped before the status is read, so that a connection made while draining still counts.
  out->stop();
  const mqtt::MqttStatus status = out->status();
  // Tested ahead of `refused`: a broker that let the gateway in once gives 0, whatever happened
  // afterwards.
  if (status.ever_connected) return 0;
  if (status.refused) return 1;  // the output said why when the broker refused
  return fail(1, "mqtt: never reached the broker" +
                     (status.error.empty() ? std::string() : ": " + status.error));
}

MqttRefusalGuard::MqttRefusalGuard(std::shared_ptr<mqtt::Publisher> out, site::Site& site) {
  if (!out) return;
  // The thread shares ownership of the output but holds the site by reference, so the site must
  // outlive the guard. With an empty `out` no thread is started, which is why the destructor asks
  // joinable().
  thread_ = std::thread([this, out, &site] {
    while (!done_.load()) {
      const mqtt::MqttStatus status = out->status();
      // One successful connection ends the watch for good; a later refusal no longer stops the
      // site.
      if (status.ever_connected) return;
      // Again at each turn: a stop asked before the site started still holds once it starts.
      if (status.refused) site.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

MqttRefusalGuard::~MqttRefusalGuard() {
  // Set before the join, which would otherwise wait for a connection that may never come. The
  // thread sees it after its current sleep, so this can take about 100 ms.
  done_ = true;
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<metrics::MetricsOutput> add_metrics_output(site::SiteRunner& runner) {
  auto out = std::make_shared<metrics::MetricsOutput>(runner.info());
  const site::EventBus& bus = runner.bus();
  // The callback asks the bus anew at each call and holds it by reference, so the runner must
  // outlive the use of this output.
  out->set_queues([&bus] { return bus.queues(); });
  // Its events are a few counters and shared values each; documents collapse to the latest.
  runner.add_output(out, 256);
  return out;
}

// Both are defined here, where web::Server and web::WebOutput are complete; the header only
// declares them, and unique_ptr needs the full type to delete.
MetricsServer::MetricsServer() = default;
// After the stop, members go in reverse order of declaration: server_ first, then the page_ it was
// built on.
MetricsServer::~MetricsServer() { stop(); }

int MetricsServer::start(const Options& o, site::SiteRunner& runner) {
  if (o.metrics_listen.empty()) return 0;
  web::ServerOptions options;
  std::string error;
  if (!web::parse_listen(o.metrics_listen, options.host, options.port, error))
    return fail(2, "--metrics-listen: " + error);
  // Refused before anything is added, so the runner has no metrics output left over from a bad
  // address.
  if (!web::is_loopback(options.host))
    return fail(2, "--metrics-listen " + o.metrics_listen + " is off the loopback: poll serves "
                   "metrics on the loopback only; use serve with --token and HTTPS for a page off it");
  const auto out = add_metrics_output(runner);
  // The callback's shared pointer keeps the metrics output alive as long as the server may render
  // it.
  options.metrics = [out] { return out->render(); };
  options.metrics_only = true;
  // The server answers through a page output; this one is never fed, as only /metrics is served.
  page_ = std::make_unique<web::WebOutput>(runner.info());
  server_ = std::make_unique<web::Server>(*page_, runner.gate(), options);
  if (!server_->start(error)) {
    // Dropped so that a later stop() finds no server that never ran.
    server_.reset();
    return fail(1, error);
  }
  std::cerr << "velmora-host: metrics on " << server_->url() << "metrics" << std::endl;
  return 0;
}

void MetricsServer::stop() {
  // server_ is kept after a stop, so the destructor calls Server::stop() again after an explicit
  // one.
  if (server_) server_->stop();
}

int start_modbus_tcp(const Options& o, const site::SiteConfig& config, site::SiteRunner& runner,
                     modbus_tcp::Face& face) {
  modbus_tcp::FaceSettings settings;
  settings.listen = o.modbus_tcp;
  settings.open = o.modbus_tcp_open;
  settings.allow_control = o.allow_control;
  // The face gets both the flag and the site file's member and decides itself whether to serve; an
  // empty address after a good start means it was not asked to.
  settings.site_key = config.modbus_tcp;
  std::string error;
  if (!face.start(settings, runner, error)) return fail(2, error);
  if (!face.address().empty())
    std::cerr << "velmora-host: Modbus TCP on " << face.address()
              << (o.allow_control ? " (writes allowed)" : " (read-only)") << std::endl;
  return 0;
}

int start_snmp(const Options& o, const site::SiteConfig& config, site::SiteRunner& runner,
               std::shared_ptr<void>& face) {
#ifdef VELMORA_HAVE_SNMP
  snmp::FaceSettings settings;
  settings.agentx = o.snmp_agentx;
  settings.site_key = config.snmp;
  settings.version = kVelmoraVersion;
  auto started = std::make_shared<snmp::Face>();
  std::string error;
  if (!started->start(settings, runner, error)) return fail(2, error);
  if (!started->socket().empty())
    std::cerr << "velmora-host: SNMP subagent of " << started->socket() << " under "
              << started->base() << std::endl;
  // Handed over only after a good start. The void pointer keeps callers free of the SNMP types,
  // yet still destroys the real Face, since shared_ptr remembers the deleter.
  face = started;
  return 0;
#else
  (void)runner;
  (void)face;
  // Lacking the library is an error only when the flag or the site file asks for SNMP.
  if (o.snmp_agentx.empty() && config.snmp.isNull()) return 0;
  return fail(2, "SNMP: this velmora-host was built without the SNMP agent library");
#endif
}

}  // namespace runner
