#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host/runtime/modbus_link.h"
#include "tools/simulator/fault_plan.h"
#include "tools/simulator/pty.h"
#include "tools/simulator/scenario.h"
#include "tools/simulator/unit_image.h"
#include "tools/simulator/unit_model.h"
#include "tools/simulator/unit_slave.h"

namespace sim {

// One unit on a shared line: its slave id, what its image starts with, and its own faults
// (requests counted per unit).
struct LineUnit {
  int slave_id = 1;
  ImageSources sources;
  FaultPlan faults;
};

// What every unit of a line shares: the line's framing, whether replies keep the time they take
// on the wire, and where the frames are logged (when set).
struct LineTiming {
  SerialSettings serial;
  bool line_timing = false;
  std::ostream* frames = nullptr;
};

// Simulated units on one pseudo-terminal, as on an RS-485 line: each answers only the requests
// addressed to it, from its own image and with its own faults, and a request for a slave id
// that no unit has goes unanswered. Broadcasts (slave 0) are not served. One unit is a line of
// one.
//
// A line holds four descriptors whatever its units (the pseudo-terminal's two sides and one
// pipe through which libmodbus builds the replies) and one thread, and waits with poll(), so
// that a process can serve many lines.
class LineSimulator {
 public:
  LineSimulator() = default;
  ~LineSimulator();
  LineSimulator(const LineSimulator&) = delete;
  LineSimulator& operator=(const LineSimulator&) = delete;

  // Adds a unit before start(); its image starts as a running unit, for the caller to fill
  // (image(slave_id)). False with a one-line reason: a slave id out of 1..247 or given twice.
  bool add(int slave_id, const FaultPlan& faults, std::string& error);
  // Opens the pseudo-terminal (linked at link_path when that is not empty) and starts serving.
  bool start(const LineTiming& timing, const std::string& link_path, std::string& error);
  // Both in one: adds every unit with its image loaded from its sources. False with a one-line
  // reason: no unit, a bad slave id, an image that cannot be loaded, no pseudo-terminal.
  bool start(const std::vector<LineUnit>& units, const SerialSettings& line, bool line_timing,
             const std::string& link_path, std::string& error, std::ostream* frames = nullptr);
  void stop();

  // While the line is served: a unit joins it (answering at once, from its sources) or leaves it
  // (its slave id then goes unanswered), as a unit is wired in or taken off the bus. False with a
  // one-line reason, as add() and load_image() give it.
  bool add_served(const LineUnit& unit, std::string& error);
  void remove_served(int slave_id);
  // The unit's values follow its model from now on, when its sources ask for one (and the
  // scenario's events with it). False with the reason when its scenario cannot be read.
  bool set_model(int slave_id, const ImageSources& sources, std::string& error);

  const std::string& path() const { return pty_.path(); }
  // The image of the unit with this slave id; nullptr when there is none. Hold its mutex while
  // the line is served; it goes when its unit is removed.
  UnitImage* image(int slave_id);
  long requests_served(int slave_id) const;
  // A silent unit hears its requests and never answers, as a unit switched off at the mains.
  void set_silent(int slave_id, bool silent);

 private:
  struct Served {
    int slave_id = 0;
    std::unique_ptr<UnitImage> image;
    FaultPlan faults;
    std::unique_ptr<UnitSlave> slave;
    std::atomic<bool> silent{false};
    std::unique_ptr<UnitModel> model;
    double speed = 1;
    std::chrono::steady_clock::time_point started;
  };
  void serve();
  int read_request(uint8_t* request);
  Served* unit(int slave_id);
  const Served* unit(int slave_id) const;

  // Taken by the serving thread around each answer and by whoever adds or removes a unit. A
  // unit that leaves goes with its image: a line reloaded for months must not keep them all.
  mutable std::mutex units_mutex_;
  std::vector<std::unique_ptr<Served>> units_;
  Served* by_id_[248] = {};
  LineTiming timing_;
  std::ostream* frames_ = nullptr;
  Pty pty_;
  ReplyCapture capture_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sim
