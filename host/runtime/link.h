#pragma once
#include <cstdint>
#include <string>

#include "host/spmodbus.h"

// How one request fared on the line.
enum class LinkStatus : uint8_t {
  ok,
  timeout,     // no (complete) reply in time
  crc_error,   // a frame arrived but its check sum was wrong
  exception,   // the unit answered with a Modbus exception
  bad_reply,   // wrong slave, function, address or length
  io_error,    // the line itself failed (device gone, not open)
  noise,       // bytes that make no frame: a line that never falls silent, garbage
  stopped,     // abandoned because the run was asked to stop
};

const char* to_string(LinkStatus status);

struct LinkOutcome {
  LinkStatus status = LinkStatus::ok;
  // For writes: what the unit echoed, the value after function 6 or the quantity after 16.
  uint16_t echo = 0;
  int exception_code = 0;
};

// A Modbus line to one unit. perform() carries one request and, on success, fills the reply:
// bit reads one byte 0/1 per bit into `bits`, register reads host-order words into `registers`.
class HOST_API Link {
 public:
  virtual ~Link();
  virtual LinkOutcome perform(const SPModbus::Request& request, uint8_t* bits,
                              uint16_t* registers) = 0;
};
