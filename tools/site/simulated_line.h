#pragma once
#include <memory>
#include <string>

#include "tools/simulator/unit_image.h"
#include "tools/site/site_file.h"

namespace site {

// A simulated line: one pseudo-terminal on which every unit of the line answers to its own slave
// id, each from its own image (record and scenario), with the line's timing and faults. The line
// scheduler opens path() as it would open a real port.
//
// make_simulated_line() is the only place that picks the implementation: the simulator's line
// (sim::LineSimulator), the same that serves the one-unit simulator.
class SimulatedLine {
 public:
  virtual ~SimulatedLine() = default;
  // Loads each unit's image and starts serving. False with a one-line reason; `exit_code` is 2
  // for a bad record or scenario file, 1 when the pseudo-terminal cannot be had.
  virtual bool start(const LineConfig& line, std::string& error, int& exit_code) = 0;
  virtual void stop() = 0;
  // While served: a unit of `line` starts answering (its image loaded afresh) or stops answering,
  // for a site file reloaded with the line's settings unchanged. False with a one-line reason.
  virtual bool add_unit(const LineConfig& line, const UnitConfig& unit, std::string& error) = 0;
  virtual void remove_unit(int slave) = 0;
  virtual const std::string& path() const = 0;
  // What one slave holds (nullptr for a slave id the line does not serve); for tests and for a
  // page that shows the simulated unit.
  virtual sim::UnitImage* image(int slave) = 0;
  // A silent slave hears its requests and never answers, as a unit switched off at the mains.
  virtual void set_silent(int slave, bool silent) = 0;
  // Requests a slave has answered or been asked, by slave id.
  virtual long requests_served(int slave) const = 0;
};

std::unique_ptr<SimulatedLine> make_simulated_line();

}  // namespace site
