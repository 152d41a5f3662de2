#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// What `velmora-host check` finds wrong with a site file read with these options (the plug-in,
// ports, records and scenarios, history files, MQTT and page options): one line per fault.
std::vector<std::string> site_faults(const Options& options, const site::SiteConfig& config);

// Called around each reload of the site file, on the watcher's thread: `starting` before the file
// is read, `finished` once the reload is applied or refused (a service manager told
// "reloading", then "ready").
struct ReloadHooks {
  std::function<void()> starting;
  std::function<void(bool applied)> finished;
};

// The site file given with --site read again and applied to the running site: refused with one
// line on stderr when the file or anything it names is at fault (the running site is kept as it
// is), else one line tells what changed, e.g. "velmora-host: reloaded FILE: 1 added, 1 removed,
// 1 changed, 13 unchanged". `history_dir` names the histories of units whose site gives none, as
// at the start. True when applied, even when a part could not be set up (said on a line of its own); false
// when refused, the site unchanged.
bool reload_site(const Options& options, site::SiteRunner& runner);

// SIGHUP reloads the site file of a running site: a watcher takes each request once the site
// has started (a SIGHUP before waits for it) and calls reload_site() between the hooks.
class ReloadWatcher {
 public:
  ReloadWatcher(const Options& options, site::SiteRunner& runner, ReloadHooks hooks = {});
  ~ReloadWatcher();
  ReloadWatcher(const ReloadWatcher&) = delete;
  ReloadWatcher& operator=(const ReloadWatcher&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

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
