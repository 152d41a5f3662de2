#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "tools/runner/options.h"
#include "tools/site/site_file.h"
#include "tools/site/site_runner.h"

namespace mqtt {
class Publisher;
}
namespace alarm_log {
class AlarmLog;
}
namespace metrics {
class MetricsOutput;
}
namespace modbus_tcp {
class Face;
}
namespace web {
class Server;
class WebOutput;
}

// The outputs a polling run (poll --site, serve) adds beside its console: the MQTT client when
// the command line or the site file names a broker, and the metrics.
namespace runner {

// The site from --site FILE, or the one unit the link and simulator flags describe. 0 when
// loaded, else the exit code (the reason has been printed).
int load_site_config(const Options& options, site::SiteConfig& config);

// With --history-dir DIR: makes DIR and each unit's folder in it, before any output opens a file
// there. 0 when done (or nothing to make), else the exit code (the reason has been printed).
int make_history_folders(const Options& options, const site::SiteConfig& config);

// A fault of the MQTT configuration as the command says it: one in the site file's "mqtt" member
// as the file's other faults are ("site file room.json: mqtt.document: must be true or false"),
// another as it is.
std::string mqtt_fault(const site::SiteConfig& config, const std::string& error);

// Adds the MQTT output to the runner when a broker is named, in the JSON form or the Sparkplug B
// one as the configuration asks; `out` stays empty otherwise. 0 when done, else the exit code
// (the reason has been printed).
int add_mqtt_output(const Options& options, const site::SiteConfig& config,
                    site::SiteRunner& runner, std::shared_ptr<mqtt::Publisher>& out);

// Adds the alarm log of every unit, kept in DIR/UNIT/alarms.log with --history-dir DIR, else in
// memory for the run; read back from its files first. A unit whose file cannot be had is said on
// stderr and logged in memory.
std::shared_ptr<alarm_log::AlarmLog> add_alarm_log(const Options& options,
                                                   const site::SiteConfig& config,
                                                   site::SiteRunner& runner);

// After the run: the MQTT output drained and stopped. 1 when it never reached its broker (the
// reason has been printed), else 0.
int finish_mqtt_output(const std::shared_ptr<mqtt::Publisher>& out);

// Stops the site when the broker turns the gateway away before it ever got in (user name or
// password, client id, TLS): polling on unheard would hide a fault only the configuration
// mends. A broker that is merely absent is waited for. Does nothing when `out` is empty.
class MqttRefusalGuard {
 public:
  MqttRefusalGuard(std::shared_ptr<mqtt::Publisher> out, site::Site& site);
  ~MqttRefusalGuard();
  MqttRefusalGuard(const MqttRefusalGuard&) = delete;
  MqttRefusalGuard& operator=(const MqttRefusalGuard&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The metrics output, fed by the site like the other outputs; the outputs' queue depths and
// drops are read from the site's event bus when scraped.
std::shared_ptr<metrics::MetricsOutput> add_metrics_output(site::SiteRunner& runner);

// poll --metrics-listen ADDR:PORT: the page's server answering /metrics alone, on the loopback.
class MetricsServer {
 public:
  MetricsServer();
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Before the site starts: adds the metrics output and binds the address. 0 when serving (or
  // not asked for), else the exit code (the reason has been printed).
  int start(const Options& options, site::SiteRunner& runner);
  void stop();

 private:
  std::unique_ptr<web::WebOutput> page_;
  std::unique_ptr<web::Server> server_;
};

// The Modbus TCP face when --modbus-tcp or the site file's "modbus_tcp" asks for it: its unit
// image added to the runner and its address bound, before the site starts. 0 when serving (or
// not asked for), else the exit code (the reason has been printed).
int start_modbus_tcp(const Options& options, const site::SiteConfig& config,
                     site::SiteRunner& runner, modbus_tcp::Face& face);

// The SNMP face when --snmp-agentx or the site file's "snmp" asks for it: its image added to the
// runner and its agent's thread started, before the site starts; `face` holds it until it goes
// (and stops it then). 0 when running (or not asked for), else the exit code (the reason has been
// printed). A velmora-host built without the agent library says so when asked for it.
int start_snmp(const Options& options, const site::SiteConfig& config, site::SiteRunner& runner,
               std::shared_ptr<void>& face);

}  // namespace runner
