#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "tools/site/control_command.h"

// The engine's command vocabulary: what each command writes through DeviceIoControl and which
// status word confirms it. The command line's words (control_words.h) and the JSON of the page
// and MQTT (control_json.h) are read into the same command, so a command means the same code,
// the same input bytes and the same confirming status on every face. What the vocabulary makes
// has no unit yet: the face names it.
namespace site {

// Part of a command quoted in a reason: at most `max` bytes, control characters as '?', so the
// reason stays one line.
std::string quoted_part(const std::string& text, size_t max = 32);

// The control codes that issue a write, and the status word that confirms each.
bool is_write_code(int code);
int confirmed_status_of(int code);

// A command for `code` with its input, the write and its confirming status filled in.
ControlCommand request_for(int code, std::vector<uint8_t> input, std::string label);

// Switching the unit: codes 100 and 102.
ControlCommand switch_request(bool on);

enum class SetPoint { return_temp, return_humidity };
// A set-point in tenths, whole or not, always by signal id (code 310): the one code that carries
// a decimal exactly, so 24 and 24.5 go the same way whichever face sends them.
ControlCommand set_point_request(SetPoint which, uint16_t tenths);

// A signal command, {"signal_id":"<digits>","SetValue":..} as a JSON object: the id 1..32
// digits, SetValue (optional) read as a set-point. Written out again in one form, the id first
// and SetValue as its shortest text. False with the reason, which starts with "signal".
bool signal_request(const Json::Value& command, ControlCommand& out, std::string& error);

}  // namespace site
