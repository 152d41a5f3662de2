#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "tools/simulator/pty.h"
#include "tools/simulator/unit_image.h"
#include "tools/simulator/unit_slave.h"

namespace sim {

// What the simulated unit starts with, on top of the values of a running unit.
struct ImageSources {
  std::string record_file;    // a recorded record, or a history file's last record
  std::string scenario_file;  // values set over everything else
};

// Fills the image from its sources. False with a one-line reason (a usage or input error).
bool load_image(const ImageSources& sources, UnitImage& image, std::string& error,
                std::string& note);

// The simulated unit on a pseudo-terminal, served on a thread of its own.
class Simulator {
 public:
  Simulator() = default;
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the pseudo-terminal (linked at link_path when that is not empty) and starts serving.
  bool start(SlaveOptions options, const std::string& link_path, std::string& error);
  void stop();

  const std::string& path() const { return pty_.path(); }
  UnitImage& image() { return image_; }
  int64_t requests_served() const { return slave_ ? slave_->requests_served() : 0; }

 private:
  UnitImage image_;
  Pty pty_;
  std::unique_ptr<UnitSlave> slave_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sim
