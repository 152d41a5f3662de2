// velmora-host poll: the units' cycles at their intervals, each as the host runs one; one unit
// given by flags, or every unit of a site file, on the one engine.
#include <algorithm>
#include <iostream>
#include <memory>

#include "tools/console/console_output.h"
#include "tools/console/whole_lines.h"
#include "tools/modbus_tcp/face.h"
#include "tools/mqtt/mqtt_output.h"
#include "tools/runner/commands.h"
#include "tools/runner/messages.h"
#include "tools/runner/site_outputs.h"
#include "tools/runner/site_run.h"
#include "tools/runner/stop_signal.h"

namespace runner {

namespace {

// "9 of 10 cycles completed, 1 record not stored"
// A run that ended early (a broker that refused the gateway) counts the cycles that were asked.
std::string tally_line(const site::LineScheduler::Tally& t, long asked) {
  std::string line = std::to_string(t.completed) + " of " +
                     std::to_string(asked > 0 ? std::max(t.attempted, asked) : t.attempted) +
                     " cycles completed";
  if (t.not_stored != 0)
    line += ", " + std::to_string(t.not_stored) + " record" + (t.not_stored == 1 ? "" : "s") +
            " not stored";
  return line;
}

}  // namespace

int run_poll(const Options& o, const CycleObserver& after_cycle) {
  site::SiteConfig config;
  if (const int rc = load_site_config(o, config)) return rc;
  if (const int rc = make_history_folders(o, config)) return rc;
  const bool one_unit = o.site.empty();
  // Several line threads write to both: each line goes out whole.
  console::WholeLinesOn whole_out(std::cout, 1), whole_err(std::cerr, 2);
  site::RunOptions options = run_options(o, one_unit);
  options.after_cycle = after_cycle;
  const bool mqtt = o.mqtt.any() || !config.mqtt.isNull();
  options.documents = o.json || o.table || mqtt;
  const bool modbus_tcp = !o.modbus_tcp.empty() || !config.modbus_tcp.isNull();
  const bool snmp = !o.snmp_agentx.empty() || !config.snmp.isNull();
  options.values = mqtt || !o.metrics_listen.empty() || modbus_tcp || snmp;
  site::SiteRunner runner(config, options, plugin_path(o));
  auto console = std::make_shared<console::ConsoleOutput>(config.name, o.json, std::cout, std::cerr);
  std::vector<std::string> units;
  for (const auto& unit : runner.info().units) units.push_back(unit.name);
  console->set_units(units);
  console->set_single(one_unit);
  console->set_table(o.table);
  console->set_language(console::table_language(o.language));
  // Output that goes nowhere ends the run: its documents would be lost.
  console->set_output_lost([&runner] { runner.stop(); });
  runner.add_output(console, 256);
  std::shared_ptr<mqtt::Publisher> mqtt_output;
  if (const int rc = add_mqtt_output(o, config, runner, mqtt_output)) return rc;
  MetricsServer metrics;
  if (const int rc = metrics.start(o, runner)) return rc;
  modbus_tcp::Face modbus;
  if (const int rc = start_modbus_tcp(o, config, runner, modbus)) return rc;
  std::shared_ptr<void> snmp_face;
  if (const int rc = start_snmp(o, config, runner, snmp_face)) return rc;
  install_stop_handlers();
  std::string error;
  if (!runner.start(error)) return start_failed(o, runner, error);
  announce_simulated_lines(o, config, runner);
  {
    StopWatcher watcher(runner);
    MqttRefusalGuard refusal(mqtt_output, runner);
    runner.wait();
  }
  metrics.stop();
  modbus.stop();
  const bool output_lost = stdout_lost();
  if (stop_requested()) std::cerr << "velmora-host: stopped" << std::endl;
  const int mqtt_rc = finish_mqtt_output(mqtt_output);

  console->print_table(std::cerr);
  if (console->documents_lost() > 0)
    std::cerr << "velmora-host: the console fell behind and left out "
              << console->documents_lost() << " documents" << std::endl;
  // A run the broker ended before its cycles counts the cycles that were asked.
  const long asked = mqtt_rc != 0 ? o.cycles : 0;
  std::string silent;
  for (const auto& tally : runner.tallies()) {
    std::cerr << (one_unit ? "" : "unit " + tally.unit + ": ") + tally_line(tally, asked) + "\n" << std::flush;
    if (tally.completed == 0) silent += (silent.empty() ? "" : ", ") + tally.unit;
  }
  // Records asked for and not stored fail the run, though every cycle was polled.
  if (output_lost || runner.history_failed() || mqtt_rc != 0) return 1;
  if (!silent.empty()) {
    if (one_unit) return fail(1, "no cycle completed: " + failure_hint(o));
    return fail(1, "no cycle completed for " + silent +
                       ": check the line's port, baud and parity and the units' slave ids; "
                       "--frames shows the traffic");
  }
  return 0;
}

}  // namespace runner
