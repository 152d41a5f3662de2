#pragma once
#include <atomic>
#include <string>
#include <thread>

#include "tools/runner/options.h"
#include "tools/site/site_runner.h"

// The engine as the command line starts it: the same for one unit given by flags and for a site
// file.
namespace runner {

// The plug-in the options name, else the one beside the runner (or this build's).
std::string plugin_path(const Options& options);

// How the engine runs for these options; `one_unit` when the unit came from the flags.
site::RunOptions run_options(const Options& options, bool one_unit);

// Says on stderr where each simulated line is served, once the site has started.
void announce_simulated_lines(const Options& options, const site::SiteConfig& config,
                              site::SiteRunner& runner);

// After a failed start: the reason, with what to try for the one unit's port, and the exit code.
int start_failed(const Options& options, site::SiteRunner& runner, const std::string& error);

// Ctrl-C stops the site after the requests under way; a watcher passes the request on.
class StopWatcher {
 public:
  explicit StopWatcher(site::Site& site);
  ~StopWatcher();
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace runner
