#pragma once
#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "host/runtime/modbus_link.h"
#include "tools/simulator/fault_plan.h"
#include "tools/simulator/unit_image.h"

struct _modbus;

namespace sim {

struct SlaveOptions {
  int slave_id = 1;
  SerialSettings line;         // baud and framing, for the line timing
  bool line_timing = false;    // answer only after the frames' time on the wire
  FaultPlan faults;
  std::ostream* frames = nullptr;  // every request and reply in hex, when set
};

// The unit as a Modbus RTU slave (libmodbus) on one file descriptor. Replies are built by
// libmodbus from the unit image; injected faults and the line timing are applied on the way out.
class UnitSlave {
 public:
  UnitSlave(UnitImage& image, SlaveOptions options);
  ~UnitSlave();
  UnitSlave(const UnitSlave&) = delete;
  UnitSlave& operator=(const UnitSlave&) = delete;

  // Serves the line on `fd` (not taken over). False with a one-line reason.
  bool attach(int fd, std::string& error);
  // Answers requests until `stop` is set; returns within 50 ms after that.
  void serve(const std::atomic<bool>& stop);
  // Answers one request addressed to this unit (its CRC already checked), faults and line
  // timing applied. False when the unit serves no more (stopped, or babbling till the stop).
  bool answer(const uint8_t* request, int length, const std::atomic<bool>& stop);

  int64_t requests_served() const { return served_.load(); }

 private:
  bool make_context();
  std::vector<uint8_t> build_reply(const uint8_t* request, int length);
  void log_frame(const char* direction, const uint8_t* bytes, size_t length, const char* note);
  void pause(double seconds, const std::atomic<bool>& stop);
  void babble(const std::atomic<bool>& stop);

  UnitImage& image_;
  SlaveOptions options_;
  FaultInjector faults_;
  _modbus* ctx_ = nullptr;
  int fd_ = -1;
  int capture_[2] = {-1, -1};  // libmodbus writes each reply here, the slave passes it on
  std::atomic<int64_t> served_{0};
};

}  // namespace sim
