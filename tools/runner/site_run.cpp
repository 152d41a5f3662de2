/*
 * Sets up an engine run from the options, reports on its start, and steers it while it runs. Two
 * watcher threads poll every 50 ms for requests noted through stop_signal.h: one stops the site,
 * the other has reload_site() check the file and apply it. Both hold the site or runner by
 * reference, so they must be destroyed before it.
 */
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
  // The index pairs each configured line with the runner's, so this must be the configuration the
  // runner was built from. A null pointer marks a line that is not simulated.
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
  // The port hint is added only for a single unit with --port and exit code 1; other failures keep
  // their plain reason.
  if (o.site.empty() && !o.port.empty() && rc == 1)
    return fail(rc, error + "; check --port (ls /dev/ttyUSB* /dev/serial/by-id/) and that no "
                            "other program holds it");
  return fail(rc, error);
}

namespace {

void say(const std::string& line) { std::cerr << "velmora-host: " + line + "\n" << std::flush; }

}  // namespace

bool reload_site(const Options& o, site::SiteRunner& runner) {
  site::SiteConfig next;
  std::string error;
  const std::string refused = "reload of " + o.site + " refused, the site runs on unchanged: ";
  if (!site::load_site(o.site, next, error)) {
    say(refused + error);
    return false;
  }
  // The same history folder as at the start, so that an unchanged unit compares equal.
  if (!o.history_dir.empty()) next.set_history_dir(o.history_dir);
  // Checked in full before the runner is touched, so a fault found here leaves the running site as
  // it is.
  const std::vector<std::string> faults = site_faults(o, next);
  if (!faults.empty()) {
    // Only the first fault is spelled out: with three, the line ends in "(and 2 more: ...)".
    say(refused + faults.front() +
        (faults.size() > 1 ? " (and " + std::to_string(faults.size() - 1) +
                                 " more: velmora-host check --site " + o.site + ")"
                           : ""));
    return false;
  }
  site::SiteDiff diff;
  const bool applied = runner.reload(std::move(next), diff, error);
  // `applied` alone cannot tell a refusal from a partial reload, as it is false for both;
  // diff.refused separates them.
  if (diff.refused) {
    say(refused + error);
    return false;
  }
  if (diff.site_settings_changed)
    say("the site's name and \"mqtt\" settings in " + o.site +
        " are not reloaded; they take effect when velmora-host serve starts again");
  say("reloaded " + o.site + ": " + std::to_string(diff.added.size()) + " added, " +
      std::to_string(diff.removed.size()) + " removed, " + std::to_string(diff.changed.size()) +
      " changed, " + std::to_string(diff.unchanged) + " unchanged");
  // Applied but for a part that could not be set up: the site runs the new file, less that part.
  if (!applied) say("reload of " + o.site + " applied but for: " + error);
  return true;
}

// done_ is declared before thread_, so it is initialised before the thread reads it. The options
// are copied into the thread.
ReloadWatcher::ReloadWatcher(const Options& o, site::SiteRunner& runner, ReloadHooks hooks)
    : thread_([this, o, &runner, hooks] {
        bool asked = false;
        while (!done_.load() && !stop_requested()) {
          // The request is taken first, even when one is already waiting, so several before the
          // start end in a single reload. `asked` keeps it until the runner has started.
          asked = take_reload_request() || asked;
          if (asked && runner.started()) {
            asked = false;
            if (hooks.starting) hooks.starting();
            const bool applied = reload_site(o, runner);
            if (hooks.finished) hooks.finished(applied);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }) {}

ReloadWatcher::~ReloadWatcher() {
  done_ = true;
  // Waits for a reload under way to finish, hooks included.
  thread_.join();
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
  // Ends the watch when no stop was asked for; without it the join would wait for one.
  done_ = true;
  thread_.join();
}

}  // namespace runner
