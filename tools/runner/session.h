#pragma once
#include <iostream>
#include <memory>
#include <string>

#include "host/runtime/modbus_link.h"
#include "tools/history/history_file.h"
#include "tools/site/block_stats.h"
#include "tools/runner/options.h"
#include "tools/site/plugin_host.h"
#include "tools/runner/runner_sink.h"
#include "tools/site/settings_file.h"
#include "tools/simulator/simulator.h"

namespace runner {

// Prints "velmora-host: MESSAGE" on stderr and returns `exit_code`.
int fail(int exit_code, const std::string& message);

// Prints a document as the options ask: its text as code 801 returned it (--json, and decode
// without --table), and the human view (--table).
void print_document(const Options& o, const std::string& document);

// Flushes stdout; true when a write to it has failed (a full disk, a closed file), said once on
// stderr. Output that went nowhere is an error: the command then ends with exit code 1.
bool stdout_lost();

// Loads the simulated unit's image from the options (record, then scenario) and fills the
// unit's options for a line with these settings. False with the reason when the image cannot be
// loaded; `note` says what was loaded, if anything worth telling.
bool prepare_unit(const Options& o, const SerialSettings& line, sim::Simulator& simulator,
                  sim::SlaveOptions& unit, std::string& error, std::string& note);

// Everything a command needs to run the device as a host does: the settings, the line to the
// unit (a serial device, or the built-in simulator on a pseudo-terminal), the history file, and
// the plug-in with its one device, initialised.
class Session {
 public:
  enum Needs : unsigned { kDevice = 0, kLine = 1, kHistory = 2 };

  Session() = default;
  // 0 when ready, else the exit code (the reason has been printed).
  int open(const Options& options, unsigned needs);

  SPModbus& device() { return *device_; }
  RunnerSink& sink() { return sink_; }
  site::StatsLink& line() { return *stats_; }

  // The document as code 801 returns it; false when the device refused.
  bool fetch_document(std::string& text);

  // What to try when requests failed: the built-in unit's injected faults explain themselves,
  // a real line is checked by its settings.
  std::string failure_hint() const;

 private:
  int open_line(const Options& options);

  // Torn down from the bottom up: the device (and plug-in) first, the built-in unit last.
  site::UnitSettings settings_;
  std::unique_ptr<sim::Simulator> simulator_;
  sim::FaultPlan injected_;  // the built-in unit's faults
  std::unique_ptr<ModbusLink> modbus_;
  std::unique_ptr<site::StatsLink> stats_;
  std::unique_ptr<history::Writer> history_;
  RunnerSink sink_{std::cout, std::cerr};
  site::PluginHost plugin_;
  SPModbus* device_ = nullptr;

 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

}  // namespace runner
