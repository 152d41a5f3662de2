#pragma once
#include <optional>
#include <string>
#include <vector>

#include "tools/simulator/fault_plan.h"

// The runner's command line: `velmora-host COMMAND [options] [arguments]`. Options come before
// the command's own arguments; the first word that is not an option starts the arguments.
namespace runner {

struct Options {
  std::string command;  // poll, control, decode, simulate, help

  // The line (flags override the settings file).
  std::string port;
  std::optional<int> baud, data_bits, stop_bits, slave, timeout_ms, gap_ms;
  std::optional<char> parity;
  bool frames = false;

  std::string plugin;
  std::string settings;

  long cycles = 0;        // 0: until stopped
  double interval = 1.0;  // seconds from the start of one cycle to the start of the next
  bool json = false;
  bool trace = false;
  std::string history;

  // The simulated unit (the built-in one, or `simulate`).
  std::string link;
  std::string scenario;
  std::string record;
  bool line_timing = false;
  sim::FaultPlan faults;
  bool simulator_options = false;  // any of the above was given

  // A site file instead of one unit (poll, control), and the unit a control command is for.
  std::string site, unit;

  std::vector<std::string> args;
};

// Fills `options`; false with a one-line message that says what to do.
bool parse_options(const std::vector<std::string>& argv, Options& options, std::string& error);

// The usage text.
const char* usage();

}  // namespace runner
