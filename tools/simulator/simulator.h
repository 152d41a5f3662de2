#pragma once
#include <string>

#include "tools/simulator/line_simulator.h"
#include "tools/simulator/scenario.h"
#include "tools/simulator/unit_image.h"
#include "tools/simulator/unit_slave.h"

namespace sim {

// The simulated unit on a pseudo-terminal of its own: a line of one unit. Its image can be
// filled before start().
class Simulator {
 public:
  Simulator() = default;
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the pseudo-terminal (linked at link_path when that is not empty) and starts serving.
  bool start(SlaveOptions options, const std::string& link_path, std::string& error);
  void stop() { line_.stop(); }

  const std::string& path() const { return line_.path(); }
  UnitImage& image() { return image_; }
  int64_t requests_served() const { return line_.requests_served(slave_id_); }

 private:
  UnitImage image_;    // before the line, which serves it
  LineSimulator line_;
  int slave_id_ = 0;
};

}  // namespace sim
