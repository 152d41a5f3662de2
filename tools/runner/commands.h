#pragma once
#include "tools/runner/options.h"

// The runner's commands; each returns the process's exit code.
namespace runner {

int run_poll(const Options& options);
int run_control(const Options& options);
int run_decode(const Options& options);
int run_simulate(const Options& options);

}  // namespace runner
