/*
 * Adds the one unit, backed by this object's own image, before starting its line.
 */
#include "tools/simulator/simulator.h"

namespace sim {

bool Simulator::start(SlaveOptions options, const std::string& link_path, std::string& error) {
  if (!line_.add(options.slave_id, options.faults, error, &image_)) return false;
  // requests_served() asks the line for its count by this id.
  slave_id_ = options.slave_id;
  return line_.start(LineTiming{options.line, options.line_timing, options.frames}, link_path,
                     error);
}

}  // namespace sim
