#pragma once
#include <string>

#include "tools/site/unit_event.h"

// A control command as it arrives on {p}/{site}/{unit}/control/set:
//   {"command":"on"|"off"|"return-temp"|"return-humidity"|"signal","value":..,"id":..}
// "value" is the set-point for return-temp and return-humidity (a number or a decimal text,
// tenths at most: whole values go as codes 106/110, tenths as code 310 by signal id) and the
// {"signal_id":..,"SetValue":..} object for signal; "id" (optional, up to 64 characters) is
// echoed in the answer so a client can match it. Pure: text in, command or reason out.
namespace mqtt {

constexpr size_t kMaxControlMessage = 1024;

struct ControlMessage {
  std::string id;
  site::ControlCommand command;  // unit, label, code, input
};

// False with the reason when the message is malformed; `id` is filled whenever it could be read,
// so the answer still carries it.
bool parse_control_message(const std::string& payload, const std::string& unit,
                           ControlMessage& message, std::string& error);

}  // namespace mqtt
