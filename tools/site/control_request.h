#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

// The engine's command vocabulary: what each command writes through DeviceIoControl and which
// status word confirms it. The command line's words (control_words.h) and the JSON of the page
// and MQTT (control_json.h) are read into the same requests, so a command means the same code,
// the same input bytes and the same confirming status on every face.
namespace site {

// One control command as DeviceIoControl takes it.
struct ControlRequest {
  int code = 0;
  std::vector<uint8_t> input;  // 16-bit words in host byte order, or text
  bool writes = false;         // the code issues a register write that the unit must confirm
  int confirmed_status = 0;    // the status word once the unit has confirmed it
  bool reads_document = false; // the code returns the document (801, 803): run a cycle first
  std::string label;           // what a person asked for, e.g. "return-temp 24.5"
};

// Part of a command quoted in a reason: at most `max` bytes, control characters as '?', so the
// reason stays one line.
std::string quoted_part(const std::string& text, size_t max = 32);

// The control codes that issue a write, and the status word that confirms each.
bool is_write_code(int code);
int confirmed_status_of(int code);

// A request for `code` with its input, the write and its confirming status filled in.
ControlRequest request_for(int code, std::vector<uint8_t> input, std::string label);

// Switching the unit: codes 100 and 102.
ControlRequest switch_request(bool on);

enum class SetPoint { return_temp, return_humidity };
// A set-point in tenths, whole or not, always by signal id (code 310): the one code that carries
// a decimal exactly, so 24 and 24.5 go the same way whichever face sends them.
ControlRequest set_point_request(SetPoint which, uint16_t tenths);

// A signal command, {"signal_id":"<digits>","SetValue":..} as a JSON object: the id 1..32
// digits, SetValue (optional) read as a set-point. Written out again in one form, the id first
// and SetValue as its shortest text. False with the reason, which starts with "signal".
bool signal_request(const Json::Value& command, ControlRequest& out, std::string& error);

}  // namespace site
