// velmora-host poll: cycles at an interval, each as the host runs one.
#include <chrono>
#include <cstdio>
#include <iostream>

#include "host/runtime/driver.h"
#include "tools/runner/commands.h"
#include "tools/runner/session.h"
#include "tools/runner/stop_signal.h"

namespace runner {

namespace {

struct CycleOutcome {
  int requests = 0;
  int errors = 0;
  LinkStatus failure = LinkStatus::ok;
  bool interrupted = false;
};

// One cycle: RefreshStatus, then every request the device issues, until it is done, a request
// fails or a stop is asked for.
CycleOutcome run_cycle(SPModbus& device, Link& line) {
  CycleOutcome out;
  Driver driver(device, line);
  DriveResult result;
  int payload = 1;
  device.RefreshStatus();
  for (;;) {
    if (stop_requested()) {
      out.interrupted = device.has_request();
      break;
    }
    if (!driver.step(result, payload)) break;
    if (result.last_status != LinkStatus::ok) {
      out.failure = result.last_status;
      out.interrupted = result.last_status == LinkStatus::stopped;
      break;
    }
    if (payload == 0) break;
  }
  out.requests = result.requests;
  out.errors = result.errors;
  return out;
}

}  // namespace

int run_poll(const Options& o, const CycleObserver& after_cycle) {
  Session session;
  if (const int rc = session.open(o, Session::kLine | Session::kHistory)) return rc;
  install_stop_handlers();

  using Clock = std::chrono::steady_clock;
  long attempted = 0;
  long completed = 0;
  long not_stored = 0;
  int exit_code = 0;
  for (long n = 1; o.cycles == 0 || n <= o.cycles; ++n) {
    if (stop_requested()) break;
    const auto start = Clock::now();
    session.sink().begin_cycle();
    const CycleOutcome cycle = run_cycle(session.device(), session.line());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ++attempted;

    const bool done = session.sink().handed_over();
    // A cycle whose record the history could not take is not complete: it is reported as such.
    const bool stored = done && session.sink().history_error().empty();
    if (stored) ++completed;
    if (done && !stored) ++not_stored;
    if (done && (o.json || o.table)) {
      std::string document;
      if (session.fetch_document(document)) {
        print_document(o, document);
      } else {
        std::cerr << "velmora-host: the device gave no document (code 801 failed)" << std::endl;
      }
    }
    const bool output_lost = stdout_lost();
    char counts[96];
    std::snprintf(counts, sizeof counts, "%d request%s, %d error%s, %.3f s", cycle.requests,
                  cycle.requests == 1 ? "" : "s", cycle.errors, cycle.errors == 1 ? "" : "s",
                  seconds);
    std::cerr << "cycle " << n << ": ";
    if (stored)
      std::cerr << "completed, ";
    else if (done)
      std::cerr << "record not stored, ";
    else if (cycle.interrupted)
      std::cerr << "stopped, ";
    else
      std::cerr << "broken at request " << cycle.requests << " (" << to_string(cycle.failure)
                << "), ";
    std::cerr << counts << std::endl;

    if (output_lost) {
      exit_code = 1;
      break;
    }
    if (!session.sink().history_error().empty()) {
      exit_code = fail(1, session.sink().history_error() +
                              "; free some space or give --history another file");
      break;
    }
    if (after_cycle) after_cycle(n);
    if (o.cycles != 0 && n == o.cycles) break;
    sleep_unless_stopped(o.interval - seconds);
  }
  if (stop_requested()) std::cerr << "velmora-host: stopped" << std::endl;

  session.line().print(std::cerr);
  std::cerr << completed << " of " << attempted << " cycles completed";
  if (not_stored != 0) std::cerr << ", " << not_stored << " record" << (not_stored == 1 ? "" : "s")
                                 << " not stored";
  std::cerr << std::endl;
  if (exit_code != 0) return exit_code;
  if (completed == 0)
    return fail(1, "no cycle completed: " + session.failure_hint());
  return 0;
}

}  // namespace runner
