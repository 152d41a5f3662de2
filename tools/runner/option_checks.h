#pragma once
// What the options given say together, and the words CLI11 left over: each fault one line that
// says what to try.
#include <string>
#include <vector>

#include "tools/runner/options.h"

namespace runner {

// Words CLI11 left over: an unknown option, an option of another command, or extra arguments.
bool check_leftovers(const std::vector<std::string>& left, const std::string& command,
                     std::string& error);
// The options that do not go together, and each command's arguments.
bool check_combination(Options& o, std::string& error);

}  // namespace runner
