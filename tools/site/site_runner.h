#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tools/site/plugin_host.h"
#include "tools/site/event_bus.h"
#include "tools/site/line_scheduler.h"
#include "tools/site/simulated_line.h"
#include "tools/site/site.h"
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
  const SiteInfo& info() const override { return info_; }
  ControlGate& gate() override { return *this; }

  // After a failed start(): 2 for bad input (a record, a history file), 1 for a line or a
  // pseudo-terminal that cannot be had.
  int start_exit_code() const { return start_exit_code_; }
  // After wait(): whether a unit's history failed.
  bool history_failed() const;
  // After wait(): completed and attempted cycles of every unit, in the site file's order.
  std::vector<LineScheduler::Tally> tallies() const;
  const SiteConfig& config() const { return config_; }
  // After start(): the device of a unit, for the document codes from other threads (see
  // LineScheduler::device); nullptr for an unknown unit.
  SPModbus* device(const std::string& unit) const;
  // Whether every line's thread has shown life within `max_silence` (see
  // LineScheduler::progressing): what a service watchdog is fed on. Safe from any thread.
  bool lines_progressing(std::chrono::steady_clock::duration max_silence) const;
  // The simulated line of lines[index], nullptr for a line with a port.
  SimulatedLine* simulated_line(size_t index);

 private:
  bool submit(const ControlCommand& command, std::function<void(const ControlOutcome&)> done,
              std::string& error) override;

  SiteConfig config_;
  RunOptions options_;
  std::string plugin_path_;
  SiteInfo info_;
  int start_exit_code_ = 0;
  bool started_ = false;

  // Torn down from the bottom: the schedulers (devices, links) first, then the simulated lines,
  // the outputs' threads, and the plug-in last.
  PluginHost plugin_;
  EventBus bus_;
  std::vector<std::unique_ptr<SimulatedLine>> simulated_;  // by line; null for a real port
  std::vector<std::unique_ptr<LineScheduler>> lines_;
};

}  // namespace site
