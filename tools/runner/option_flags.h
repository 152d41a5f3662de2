#pragma once
// The runner's options as one table: each flag with the commands it applies to, its help and how
// its value is checked and stored (option_flags.cpp). The parser (options.cpp) and the checks of
// what was given (option_checks.cpp) read it. Inside the runner only.
#include <functional>
#include <string>
#include <vector>

#include "tools/runner/options.h"

namespace runner {

enum Scope : unsigned {
  kPoll = 1,
  kControl = 2,
  kDecode = 4,
  kSimulate = 8,
  kServe = 16,
  kUnit = kPoll | kControl | kServe,  // drive a unit (or a site): the line, the settings
  kPublish = kPoll | kServe,          // poll as a run does, with its outputs
};

struct Command {
  const char* name;
  unsigned scope;
  const char* summary;
};

// The commands, in the order the help lists them.
extern const std::vector<Command> kCommands;
unsigned scope_of(const std::string& command);
bool is_command(const std::string& word);

// "; run 'velmora-host --help' for the usage", and the same for one command's options.
extern const char kSee[];
std::string see_command(const std::string& command);

using Apply = std::function<bool(Options&, const std::string&, std::string& hint)>;

struct Flag {
  const char* name;
  unsigned scope;
  const char* value_name;  // nullptr: a switch without a value
  const char* fallback;    // what applies when it is not given, for the help ("" when nothing)
  const char* group;
  const char* help;
  bool simulator;  // sets up the simulated unit
  Apply apply;     // stores the value; false with the expected form in `hint`
};

// Every flag, in the order their values are checked and stored.
const std::vector<Flag>& flags();
const Flag* find_flag(const std::string& name);

}  // namespace runner
