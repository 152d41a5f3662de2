#pragma once
#include <chrono>
#include <string>

#include "tools/site/control_command.h"

// A control command as it arrives on {p}/{site}/{unit}/control/set, in the JSON every face shares
// (tools/site/control_json.h), with an optional "expires" (tools/mqtt/command_expiry.h):
//   {"command":"on"|"off"|"return-temp"|"return-humidity"|"signal","value":..,"id":..,
//    "expires":"2024-05-01T12:00:00Z"}
// "id" is echoed in the answer so a client can match it. Pure: text in, command or reason out.
namespace mqtt {

constexpr size_t kMaxControlMessage = 1024;
// A command is an object whose "value" may be an object: nothing deeper is a command.
constexpr int kMaxControlDepth = 4;

// The one reader of a command from the broker: strict JSON bounded in size and depth before it
// is parsed (no NUL byte, nothing after the object), the expiry read from the same parsed value
// into the command, which the unit's line checks again before it carries it. False with a
// one-line reason when the message is malformed or expired at `now`; `command.id` is filled
// whenever it could be read, so the answer still carries it. Never throws.
bool parse_control_message(const std::string& payload, const std::string& unit,
                           site::ControlCommand& command, std::string& error,
                           std::chrono::system_clock::time_point now =
                               std::chrono::system_clock::now());

}  // namespace mqtt
