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

// Where libmodbus writes the replies it builds, so that the slave can pass them on with its
// faults and the line's timing: one pipe per line, shared by the line's units, which answer one
// at a time.
class ReplyCapture {
 public:
  ReplyCapture() = default;
  ~ReplyCapture();
  ReplyCapture(const ReplyCapture&) = delete;
  ReplyCapture& operator=(const ReplyCapture&) = delete;

  bool open(std::string& error);
  int write_end() const { return fds_[1]; }
  // Whatever libmodbus wrote since the last take.
  std::vector<uint8_t> take();

 private:
  int fds_[2] = {-1, -1};
};

// The unit as a Modbus RTU slave on a line: it answers the requests addressed to it, which the
// line has framed and checked. Replies are built by libmodbus from the unit image; injected
// faults and the line timing are applied on the way out.
class UnitSlave {
 public:
  UnitSlave(UnitImage& image, SlaveOptions options);
  ~UnitSlave();
  UnitSlave(const UnitSlave&) = delete;
  UnitSlave& operator=(const UnitSlave&) = delete;

  // Answers on the line's descriptor `fd`, its replies built through `capture` (neither taken
  // over). False with a one-line reason.
  bool attach(int fd, ReplyCapture& capture, std::string& error);
  // Answers one request addressed to this unit (its CRC already checked), faults and line
  // timing applied. False when the unit serves no more (stopped, or babbling till the stop).
  bool answer(const uint8_t* request, int length, const std::atomic<bool>& stop);

  int slave_id() const { return options_.slave_id; }
  int64_t requests_served() const { return served_.load(); }

 private:
  std::vector<uint8_t> build_reply(const uint8_t* request, int length, int exception);
  void log_frame(const char* direction, const uint8_t* bytes, size_t length, const char* note);
  void pause(double seconds, const std::atomic<bool>& stop);
  void babble(const std::atomic<bool>& stop);

  UnitImage& image_;
  SlaveOptions options_;
  FaultInjector faults_;
  _modbus* ctx_ = nullptr;
  int fd_ = -1;
  ReplyCapture* capture_ = nullptr;
  std::atomic<int64_t> served_{0};
};

}  // namespace sim
