#pragma once
#include <string>

#include "tools/runner/options.h"

namespace runner {

// Prints "velmora-host: MESSAGE" on stderr and returns `exit_code`.
int fail(int exit_code, const std::string& message);

// Flushes stdout; true when a write to it has failed (a full disk, a closed file), said once on
// stderr. Output that went nowhere is an error: the command then ends with exit code 1.
bool stdout_lost();

// What to try when the one unit of the flags failed its requests: the built-in unit's injected
// faults explain themselves, a real line is checked by its settings.
std::string failure_hint(const Options& options);

}  // namespace runner
