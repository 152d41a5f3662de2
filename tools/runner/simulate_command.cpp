// velmora-host simulate: the simulated unit on a pseudo-terminal, for other Modbus masters.
#include <sys/stat.h>

#include <iostream>

#include "tools/runner/commands.h"
#include "tools/runner/session.h"
#include "tools/runner/stop_signal.h"

namespace runner {

int run_simulate(const Options& o) {
  SerialSettings line;
  std::string error;
  if (!apply_link_flags(o, line, error)) return fail(2, error);
  struct stat st {};
  if (!o.link.empty() && lstat(o.link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
    return fail(2, o.link + " exists and is not a link; pick another --link path");

  sim::Simulator simulator;
  std::string note;
  sim::SlaveOptions unit;
  if (!prepare_unit(o, line, simulator, unit, error, note)) return fail(2, error);
  unit.frames = o.frames ? &std::cerr : nullptr;
  install_stop_handlers();
  if (!simulator.start(unit, o.link, error)) return fail(1, error);
  std::cerr << "simulate: unit with slave id " << line.slave << " served on " << simulator.path()
            << (o.link.empty() ? "" : " (linked at " + o.link + ")")
            << (note.empty() ? "" : "; " + note) << "; Ctrl-C stops it" << std::endl;
  while (!stop_requested()) sleep_unless_stopped(3600);
  simulator.stop();
  std::cerr << "simulate: served " << simulator.requests_served() << " requests" << std::endl;
  return 0;
}

}  // namespace runner
