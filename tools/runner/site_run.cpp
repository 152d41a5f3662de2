#include "tools/runner/site_run.h"

#include <chrono>
#include <iostream>

#include "tools/runner/messages.h"
#include "tools/runner/stop_signal.h"

namespace runner {

std::string plugin_path(const Options& o) {
  return o.plugin.empty() ? site::default_plugin_path() : o.plugin;
}

site::RunOptions run_options(const Options& o, bool one_unit) {
  site::RunOptions options;
  options.cycles = o.cycles;
  options.frames = o.frames;
  options.trace = o.trace ? &std::cout : nullptr;
  options.name_units = !one_unit;
  return options;
}

void announce_simulated_lines(const Options& o, const site::SiteConfig& config,
                              site::SiteRunner& runner) {
  for (size_t i = 0; i < config.lines.size(); ++i)
    if (site::SimulatedLine* line = runner.simulated_line(i))
      std::cerr << "velmora-host: " +
                       (o.site.empty() ? std::string("no --port given: using the built-in unit simulator on ")
                                       : config.lines[i].label + " served on ") +
                       line->path() + "\n"
                << std::flush;
}

int start_failed(const Options& o, site::SiteRunner& runner, const std::string& error) {
  const int rc = runner.start_exit_code();
  if (o.site.empty() && !o.port.empty() && rc == 1)
    return fail(rc, error + "; check --port (ls /dev/ttyUSB* /dev/serial/by-id/) and that no "
                            "other program holds it");
  return fail(rc, error);
}

StopWatcher::StopWatcher(site::Site& site)
    : thread_([this, &site] {
        while (!done_.load()) {
          if (stop_requested()) {
            site.stop();
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }) {}

StopWatcher::~StopWatcher() {
  done_ = true;
  thread_.join();
}

}  // namespace runner
