#pragma once
#include <functional>

#include "tools/runner/options.h"

// The runner's commands; each returns the process's exit code.
namespace runner {

// Called by poll after each cycle's summary, with the cycle's number, while no request is under
// way: a program that runs poll in its own process can watch a long run between cycles.
using CycleObserver = std::function<void(long cycle)>;

int run_poll(const Options& options, const CycleObserver& after_cycle = nullptr);
int run_control(const Options& options);
int run_decode(const Options& options);
int run_simulate(const Options& options);
// serve: the site of a file or of the one-unit flags, and its live page.
int run_site_serve(const Options& options);
// check --site FILE: the site file and what it names, without polling.
int run_check(const Options& options);

}  // namespace runner
