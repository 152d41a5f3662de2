#pragma once
#include <string>

#include "tools/site/unit_event.h"

// A control command as it arrives on {p}/{site}/{unit}/control/set, in the JSON every face shares
// (tools/site/control_json.h):
//   {"command":"on"|"off"|"return-temp"|"return-humidity"|"signal","value":..,"id":..}
// "id" is echoed in the answer so a client can match it. Pure: text in, command or reason out.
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
