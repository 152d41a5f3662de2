#pragma once
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/site/plugin_host.h"
#include "tools/site/event_bus.h"
#include "tools/site/line_scheduler.h"
#include "tools/site/simulated_line.h"
#include "tools/site/site.h"
#include "tools/site/site_diff.h"
#include "tools/site/site_file.h"

namespace site {

// The site in this process: the plug-in loaded once, a simulated line started for each line
// without a port, one scheduler per line, and the event bus that feeds the outputs.
class SiteRunner : public Site, private ControlGate {
 public:
  SiteRunner(SiteConfig config, RunOptions options, std::string plugin_path);
  ~SiteRunner() override;

  void add_output(std::shared_ptr<Output> output, size_t capacity) override;
  bool start(std::string& error) override;
  void wait() override;
  void stop() override;
  // Replaced by reload(): read it on the thread that reloads, or before start().
  const SiteInfo& info() const override { return info_; }
  ControlGate& gate() override { return *this; }

  // After a failed start(): 2 for bad input (a record, a history file), 1 for a line or a
  // pseudo-terminal that cannot be had.
  int start_exit_code() const { return start_exit_code_; }
  // Whether start() has succeeded; safe from any thread.
  bool started() const { return started_.load(); }
  // After wait(): whether a unit's history failed.
  bool history_failed() const;
  // After wait(): completed and attempted cycles of every unit, in the site file's order.
  std::vector<LineScheduler::Tally> tallies() const;
  const SiteConfig& config() const { return config_; }

  // After start(), from any one thread at a time: the running site becomes `next` (a site file
  // read again). Units added start, units removed stop, units changed (or on a line whose own
  // settings changed) restart, and the others go on cycling as they were. The site's name and
  // MQTT settings stay as they are (diff.site_settings_changed says they differ). The outputs
  // are told by unit_removed and unit_added events. A new line whose port cannot be opened
  // refuses the whole reload before anything changes: false, diff.refused, one line in `error`,
  // the site running on as it was. Otherwise false with one line when a part could not be set
  // up (a unit's history, a restarted line's port); the rest is applied all the same.
  bool reload(SiteConfig next, SiteDiff& diff, std::string& error);
  // After start(): the device of a unit, for the document codes from other threads (see
  // LineScheduler::device); nullptr for an unknown unit.
  std::shared_ptr<SPModbus> device(const std::string& unit) const;
  // The outputs' queues, for the metrics.
  const EventBus& bus() const { return bus_; }
  // Whether every line's thread has shown life within `max_silence` (see
  // LineScheduler::progressing): what a service watchdog is fed on. Safe from any thread.
  bool lines_progressing(std::chrono::steady_clock::duration max_silence) const;
  // The simulated line of lines[index], nullptr for a line with a port.
  SimulatedLine* simulated_line(size_t index);

 private:
  bool submit(ControlCommand command, std::string& error) override;
  // A line's simulator (for a line without a port) and its scheduler, opened, not started.
  bool open_line(const LineConfig& line, std::unique_ptr<SimulatedLine>& simulated,
                 std::shared_ptr<LineScheduler>& scheduler, std::string& error);
  void retire_line(size_t index, const std::vector<std::string>& changed,
                   const std::shared_ptr<const SiteInfo>& site);
  void tell(UnitEvent::Kind kind, const std::string& unit, const std::string& reason,
            const std::shared_ptr<const SiteInfo>& site);

  SiteConfig config_;
  RunOptions options_;
  std::string plugin_path_;
  SiteInfo info_;
  int start_exit_code_ = 0;
  std::atomic<bool> started_{false};

  // Torn down from the bottom: the schedulers (devices, links) first, then the simulated lines,
  // the outputs' threads, and the plug-in last.
  PluginHost plugin_;
  EventBus bus_;
  // Whether a line that a reload stopped had failed to store a record: the line itself goes.
  bool retired_history_failed_ = false;
  // By line of config_; null for a real port (simulated_) or a line a reload could not start.
  // The vectors change only under lines_mutex_; the schedulers themselves never move.
  std::vector<std::unique_ptr<SimulatedLine>> simulated_;
  // Shared so that wait() can join a line that a reload retires meanwhile.
  std::vector<std::shared_ptr<LineScheduler>> lines_;
  mutable std::mutex lines_mutex_;
  std::condition_variable lines_changed_;
  bool stopped_ = false;
  bool reloading_ = false;
  long generation_ = 0;  // one more for every reload
  std::mutex reload_mutex_;
};

}  // namespace site
