#pragma once
#include <cstdint>
#include <vector>

#include "tools/modbus_tcp/unit_image.h"
#include "tools/site/control_request.h"

// One request's answer, worked out from a unit's picture alone (the request PDU: function code
// and data, without the MBAP header).
namespace modbus_tcp {

// Exception codes as the face uses them.
enum Exception : uint8_t {
  kIllegalFunction = 0x01,  // also: a write while control is not allowed
  kIllegalAddress = 0x02,   // outside the map
  kIllegalValue = 0x03,     // a quantity out of the protocol's bounds, a coil value not on/off
  kDeviceFailure = 0x04,    // the unit is offline (or has no values yet), or a write failed
  kTargetFailed = 0x0B,     // no unit has the request's unit id
};

std::vector<uint8_t> exception_pdu(uint8_t function, uint8_t code);

struct Answer {
  std::vector<uint8_t> pdu;                  // the reply (or the exception)
  std::vector<site::ControlCommand> writes;  // to carry first; `pdu` once each is confirmed
};

Answer answer(const UnitState& unit, const std::vector<uint8_t>& request, bool allow_control,
              site::WallClock::time_point now);

}  // namespace modbus_tcp
