/*
 * Words the runner's errors for stderr and finds out whether stdout has lost output. stdout_lost
 * reports through fail once per process but goes on returning the loss on later calls.
 * failure_hint looks at the port first, then at whether faults were injected.
 */
#include "tools/runner/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "tools/console/journal_lines.h"

namespace runner {

int fail(int exit_code, const std::string& message) {
  // An error under the journal; a terminal sees the line as it always has.
  std::cerr << console::journal_prefix(console::kError) + "velmora-host: " + message + "\n"
            << std::flush;
  return exit_code;
}

bool stdout_lost() {
  static bool told = false;
  // Cleared so that an errno left by some earlier call is not given as the cause; while it stays 0
  // the message names no cause.
  errno = 0;
  std::cout.flush();
  const bool lost = !std::cout.good() || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (lost && !told) {
    told = true;
    // Copied before fail writes to stderr, which may change errno.
    const int err = errno;
    fail(1, std::string("cannot write to stdout") + (err != 0 ? ": " + std::string(std::strerror(err)) : "") +
                "; the output is incomplete");
  }
  return lost;
}

std::string failure_hint(const Options& o) {
  if (!o.port.empty())
    return "check the port, baud, parity and slave id; --frames shows the traffic";
  const sim::FaultPlan& injected = o.faults;
  if (!injected.active())
    return "the built-in unit simulator did not answer; --frames shows the traffic";
  std::string which;
  for (const int64_t n : injected.at) which += (which.empty() ? "" : ",") + std::to_string(n);
  std::string kind = injected.any_kind ? "any" : sim::to_string(injected.kind);
  char rate[32];
  std::snprintf(rate, sizeof rate, "%g", injected.rate);
  return "the built-in unit injected these faults as asked (--fault " + kind +
         (which.empty() ? "" : " --fault-at " + which) +
         (injected.rate > 0 ? " --fault-rate " + std::string(rate) : "") +
         "); drop --fault to poll it cleanly";
}

}  // namespace runner
