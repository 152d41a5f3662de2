// velmora-host poll --site FILE and control --site FILE --unit NAME: every unit of a site file,
// the plug-in loaded once, one scheduler thread per line.
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "tools/runner/commands.h"
#include "tools/runner/control_request.h"
#include "tools/runner/plugin_host.h"
#include "tools/runner/session.h"
#include "tools/runner/stop_signal.h"
#include "tools/site/console_output.h"
#include "tools/site/site_file.h"
#include "tools/site/site_runner.h"
#include "tools/site/whole_lines.h"

namespace runner {

namespace {

// The site file says per line and per unit what these flags say for one unit.
bool site_conflicts(const Options& o, std::string& error) {
  const char* flag = nullptr;
  if (!o.port.empty()) flag = "--port";
  else if (o.baud || o.parity || o.data_bits || o.stop_bits || o.timeout_ms || o.gap_ms)
    flag = "--baud, --parity, --data-bits, --stop-bits, --timeout and --gap";
  else if (o.slave) flag = "--slave";
  else if (!o.settings.empty()) flag = "--settings";
  else if (!o.history.empty()) flag = "--history";
  else if (o.interval != 1.0) flag = "--interval";
  else if (o.simulator_options) flag = "--scenario, --record, --line-timing and --fault...";
  if (flag == nullptr) return false;
  error = std::string(flag) + " cannot go with --site: the site file gives them per line and "
          "unit (\"port\", \"baud\", ..., \"settings\", \"history\", \"interval_s\", \"record\")";
  return true;
}

// Ctrl-C stops the site after the requests under way; a watcher passes the request on.
class StopWatcher {
 public:
  explicit StopWatcher(site::Site& site)
      : thread_([this, &site] {
          while (!done_.load()) {
            if (stop_requested()) {
              site.stop();
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~StopWatcher() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

int open_site(const Options& o, site::SiteConfig& config) {
  std::string error;
  if (site_conflicts(o, error)) return fail(2, error);
  if (!site::load_site(o.site, config, error)) return fail(2, error);
  return 0;
}

}  // namespace

int run_site_poll(const Options& o) {
  site::SiteConfig config;
  if (const int rc = open_site(o, config)) return rc;
  // Several line threads write to both: each line goes out whole.
  site::WholeLinesOn whole_out(std::cout, 1), whole_err(std::cerr, 2);
  site::RunOptions options;
  options.cycles = o.cycles;
  options.frames = o.frames;
  options.trace = o.trace ? &std::cout : nullptr;
  site::SiteRunner runner(config, options, o.plugin.empty() ? default_plugin_path() : o.plugin);
  auto console = std::make_shared<site::ConsoleOutput>(config.name, o.json, std::cout, std::cerr);
  std::vector<std::string> units;
  for (const auto& unit : runner.info().units) units.push_back(unit.name);
  console->set_units(units);
  runner.add_output(console, 256);
  install_stop_handlers();
  std::string error;
  if (!runner.start(error)) return fail(runner.start_exit_code(), error);
  for (size_t i = 0; i < config.lines.size(); ++i)
    if (site::SimulatedLine* line = runner.simulated_line(i))
      std::cerr << "velmora-host: " << config.lines[i].label << " served on " << line->path()
                << std::endl;
  {
    StopWatcher watcher(runner);
    runner.wait();
  }
  if (stop_requested()) std::cerr << "velmora-host: stopped" << std::endl;

  console->print_table(std::cerr);
  if (console->documents_lost() > 0)
    std::cerr << "velmora-host: the console fell behind and left out "
              << console->documents_lost() << " documents" << std::endl;
  std::string silent;
  for (const auto& tally : runner.tallies()) {
    std::cerr << "unit " << tally.unit << ": " << tally.completed << " of " << tally.attempted
              << " cycles completed" << std::endl;
    if (tally.completed == 0) silent += (silent.empty() ? "" : ", ") + tally.unit;
  }
  if (runner.history_failed()) return 1;
  if (!silent.empty())
    return fail(1, "no cycle completed for " + silent +
                       ": check the line's port, baud and parity and the units' slave ids; "
                       "--frames shows the traffic");
  return 0;
}

int run_site_control(const Options& o) {
  if (o.unit.empty())
    return fail(2, "control --site needs --unit NAME: the unit of the site file to command");
  ControlRequest request;
  std::string error;
  if (!parse_control(o.args, request, error)) return fail(2, error);
  site::SiteConfig config;
  if (const int rc = open_site(o, config)) return rc;
  site::WholeLinesOn whole_out(std::cout, 1), whole_err(std::cerr, 2);
  bool known = false;
  for (const auto& line : config.lines)
    for (const auto& unit : line.units) known = known || unit.name == o.unit;
  if (!known) return fail(2, "site file " + o.site + " has no unit named '" + o.unit + "'");

  site::RunOptions options;
  options.poll = false;  // the command alone, as with one unit
  options.frames = o.frames;
  options.trace = o.trace ? &std::cout : nullptr;
  site::SiteRunner runner(config, options, o.plugin.empty() ? default_plugin_path() : o.plugin);
  if (!runner.start(error)) return fail(runner.start_exit_code(), error);

  site::ControlCommand command;
  command.unit = o.unit;
  for (const std::string& word : o.args) command.label += (command.label.empty() ? "" : " ") + word;
  command.code = request.code;
  command.input = request.input;
  std::promise<site::ControlOutcome> carried;
  if (!runner.gate().submit(
          command, [&](const site::ControlOutcome& outcome) { carried.set_value(outcome); },
          error))
    return fail(1, error);
  const site::ControlOutcome outcome = carried.get_future().get();
  runner.stop();
  runner.wait();
  std::cout << "status " << outcome.status << std::endl;
  if (!outcome.confirmed) return fail(1, "unit " + o.unit + ": " + outcome.reason);
  if (request.writes)
    std::cerr << "velmora-host: unit " << o.unit << " confirmed the write" << std::endl;
  return 0;
}

}  // namespace runner
