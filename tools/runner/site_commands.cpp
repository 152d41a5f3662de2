// velmora-host poll --site FILE and control --site FILE --unit NAME: every unit of a site file,
// the plug-in loaded once, one scheduler thread per line.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <thread>

#include "tools/runner/commands.h"
#include "tools/site/control_vocabulary.h"
#include "tools/site/plugin_host.h"
#include "tools/runner/serve_command.h"
#include "tools/mqtt/mqtt_output.h"
#include "tools/runner/session.h"
#include "tools/runner/site_outputs.h"
#include "tools/runner/stop_signal.h"
#include "tools/site/console_output.h"
#include "tools/site/site_file.h"
#include "tools/site/site_runner.h"
#include "tools/site/whole_lines.h"

namespace runner {

namespace {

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

}  // namespace

int run_site_poll(const Options& o) {
  site::SiteConfig config;
  if (const int rc = load_site_config(o, config)) return rc;
  // Several line threads write to both: each line goes out whole.
  site::WholeLinesOn whole_out(std::cout, 1), whole_err(std::cerr, 2);
  site::RunOptions options;
  options.cycles = o.cycles;
  options.frames = o.frames;
  options.trace = o.trace ? &std::cout : nullptr;
  site::SiteRunner runner(config, options, o.plugin.empty() ? site::default_plugin_path() : o.plugin);
  auto console = std::make_shared<site::ConsoleOutput>(config.name, o.json, std::cout, std::cerr);
  std::vector<std::string> units;
  for (const auto& unit : runner.info().units) units.push_back(unit.name);
  console->set_units(units);
  console->set_single(o.site.empty());
  runner.add_output(console, 256);
  std::shared_ptr<mqtt::MqttOutput> mqtt_output;
  if (const int rc = add_mqtt_output(o, config, runner, mqtt_output)) return rc;
  install_stop_handlers();
  std::string error;
  if (!runner.start(error)) return fail(runner.start_exit_code(), error);
  for (size_t i = 0; i < config.lines.size(); ++i)
    if (site::SimulatedLine* line = runner.simulated_line(i))
      std::cerr << "velmora-host: "
                << (o.site.empty() ? "no --port given: using the built-in unit simulator on "
                                   : config.lines[i].label + " served on ")
                << line->path() << std::endl;
  {
    StopWatcher watcher(runner);
    MqttRefusalGuard refusal(mqtt_output, runner);
    runner.wait();
  }
  if (stop_requested()) std::cerr << "velmora-host: stopped" << std::endl;
  const int mqtt_rc = finish_mqtt_output(mqtt_output);

  console->print_table(std::cerr);
  if (console->documents_lost() > 0)
    std::cerr << "velmora-host: the console fell behind and left out "
              << console->documents_lost() << " documents" << std::endl;
  std::string silent;
  for (const auto& tally : runner.tallies()) {
    std::cerr << (o.site.empty() ? "" : "unit " + tally.unit + ": ") << tally.completed << " of "
              << tally.attempted
              << " cycles completed" << std::endl;
    if (tally.completed == 0) silent += (silent.empty() ? "" : ", ") + tally.unit;
  }
  if (runner.history_failed() || mqtt_rc != 0) return 1;
  if (!silent.empty())
    return fail(1, "no cycle completed for " + silent +
                       ": check the line's port, baud and parity and the units' slave ids; "
                       "--frames shows the traffic");
  return 0;
}

int run_site_control(const Options& o) {
  if (o.unit.empty())
    return fail(2, "control --site needs --unit NAME: the unit of the site file to command");
  site::ControlRequest request;
  std::string error;
  if (!site::parse_control(o.args, request, error)) return fail(2, error);
  site::SiteConfig config;
  if (const int rc = load_site_config(o, config)) return rc;
  site::WholeLinesOn whole_out(std::cout, 1), whole_err(std::cerr, 2);
  bool known = false;
  for (const auto& line : config.lines)
    for (const auto& unit : line.units) known = known || unit.name == o.unit;
  if (!known) return fail(2, "site file " + o.site + " has no unit named '" + o.unit + "'");

  site::RunOptions options;
  options.poll = false;  // the command alone, as with one unit
  options.frames = o.frames;
  options.trace = o.trace ? &std::cout : nullptr;
  site::SiteRunner runner(config, options, o.plugin.empty() ? site::default_plugin_path() : o.plugin);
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

// Where serve's stdout goes: the plug-in's own lines (two per unit and cycle) and trace lines
// would scroll the address and the events away in a terminal, so there they go to a log unless
// --verbose asks for them; redirected, stdout already is a log. -1 with `error`.
int serve_stdout(const Options& o, std::string& error) {
  if (o.verbose || (o.log.empty() && isatty(1) == 0)) return 1;
  const std::string path = o.log.empty() ? "velmora-serve.log" : o.log;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot open the log " + path + ": " + std::strerror(errno) +
            "; give another with --log FILE, or --verbose";
    return -1;
  }
  std::cerr << "velmora-host: the plug-in's own lines go to " << path
            << " (--verbose: to the terminal)" << std::endl;
  return fd;
}

int run_site_serve(const Options& o) {
  site::SiteConfig config;
  if (const int rc = load_site_config(o, config)) return rc;
  std::string log_error;
  const int out_fd = serve_stdout(o, log_error);
  if (out_fd < 0) return fail(2, log_error);
  struct CloseLog {
    int fd;
    ~CloseLog() {
      if (fd > 2) ::close(fd);
    }
  } close_log{out_fd};
  site::WholeLinesOn whole_out(std::cout, out_fd), whole_err(std::cerr, 2);
  // A history file per unit that names none, so that its trends reach back past this run.
  if (!o.history_dir.empty())
    for (auto& line : config.lines)
      for (auto& unit : line.units)
        if (unit.history.empty()) unit.history = o.history_dir + "/" + unit.name + ".bin";
  site::RunOptions options;
  options.cycles = o.cycles;
  options.frames = o.frames;
  options.trace = o.trace ? &std::cout : nullptr;
  site::SiteRunner runner(config, options, o.plugin.empty() ? site::default_plugin_path() : o.plugin);
  std::shared_ptr<mqtt::MqttOutput> mqtt_output;
  if (const int rc = add_mqtt_output(o, config, runner, mqtt_output)) return rc;

  ServeOptions serve;
  if (!o.listen.empty()) serve.listen = o.listen;
  serve.allow_control = o.allow_control;
  serve.token = o.token;
  // The token may come from the environment, out of the process list.
  if (serve.token.empty())
    if (const char* env = std::getenv("VELMORA_TOKEN")) serve.token = env;
  serve.history_dir = o.history_dir;
  serve.frames = o.frames;
  int rc = 0;
  {
    MqttRefusalGuard refusal(mqtt_output, runner);
    rc = run_serve(runner, serve);
  }
  if (rc != 0) return rc;
  if (stop_requested()) std::cerr << "velmora-host: stopped" << std::endl;
  return finish_mqtt_output(mqtt_output) != 0 || runner.history_failed() ? 1 : 0;
}

}  // namespace runner
