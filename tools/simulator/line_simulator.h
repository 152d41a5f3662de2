#pragma once
#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host/runtime/modbus_link.h"
#include "tools/simulator/fault_plan.h"
#include "tools/simulator/pty.h"
#include "tools/simulator/simulator.h"
#include "tools/simulator/unit_image.h"
#include "tools/simulator/unit_slave.h"

namespace sim {

// One unit on a shared line: its slave id, what its image starts with, and its own faults
// (requests counted per unit).
struct LineUnit {
  int slave_id = 1;
  ImageSources sources;
  FaultPlan faults;
};

// Several simulated units on one pseudo-terminal, as on an RS-485 line: each answers only the
// requests addressed to it, from its own image and with its own faults, and a request for a
// slave id that no unit has goes unanswered. Broadcasts (slave 0) are not served.
class LineSimulator {
 public:
  LineSimulator() = default;
  ~LineSimulator();
  LineSimulator(const LineSimulator&) = delete;
  LineSimulator& operator=(const LineSimulator&) = delete;

  // Loads every unit's image, opens the pseudo-terminal (linked at link_path when that is not
  // empty) and starts serving. False with a one-line reason: no unit, a slave id out of 1..247
  // or given twice, an image that cannot be loaded.
  bool start(const std::vector<LineUnit>& units, const SerialSettings& line, bool line_timing,
             const std::string& link_path, std::string& error, std::ostream* frames = nullptr);
  void stop();

  const std::string& path() const { return pty_.path(); }
  // The image of the unit with this slave id; nullptr when there is none. Hold its mutex while
  // the line is served.
  UnitImage* image(int slave_id);
  long requests_served(int slave_id) const;

 private:
  struct Served {
    int slave_id = 0;
    std::unique_ptr<UnitImage> image;
    std::unique_ptr<UnitSlave> slave;
  };
  void serve();
  int read_request(uint8_t* request);
  Served* unit(int slave_id);

  std::vector<Served> units_;
  SerialSettings line_;
  std::ostream* frames_ = nullptr;
  Pty pty_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sim
