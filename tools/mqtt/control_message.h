#pragma once
#include <chrono>
#include <string>

#include "tools/site/unit_event.h"

// A control command as it arrives on {p}/{site}/{unit}/control/set, in the JSON every face shares
// (tools/site/control_json.h), with an optional "expires" (tools/mqtt/command_expiry.h):
//   {"command":"on"|"off"|"return-temp"|"return-humidity"|"signal","value":..,"id":..,
//    "expires":"2024-05-01T12:00:00Z"}
// "id" is echoed in the answer so a client can match it. Pure: text in, command or reason out.
namespace mqtt {

constexpr size_t kMaxControlMessage = 1024;
// A command is an object whose "value" may be an object: nothing deeper is a command.
constexpr int kMaxControlDepth = 4;

struct ControlMessage {
  std::string id;
  site::ControlCommand command;  // unit, label, code, input
};

// The one reader of a command from the broker: strict JSON bounded in size and depth before it
// is parsed (no NUL byte, nothing after the object), the expiry read from the same parsed value.
// False with a one-line reason when the message is malformed or expired at `now`; `id` is filled
// whenever it could be read, so the answer still carries it. Never throws.
bool parse_control_message(const std::string& payload, const std::string& unit,
                           ControlMessage& message, std::string& error,
                           std::chrono::system_clock::time_point now =
                               std::chrono::system_clock::now());

}  // namespace mqtt
