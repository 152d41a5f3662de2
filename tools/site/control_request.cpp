/*
 * Builds the requests that every reader of commands ends up with. request_for() is the common last
 * step: it derives from the code whether a write is issued, which status confirms it and whether
 * the document is read. Set-points and signal commands are first written out as one JSON text,
 * whose bytes become the input.
 */
#include "tools/site/control_request.h"

#include "device/control_codes.h"
#include "tools/site/set_point.h"

namespace site {

namespace {

using velmora::Code;
using velmora::code_number;

// The type is tested before asString(), which would also convert numbers. Since only digits pass,
// signal_text() can put the id between quotes without escaping.
bool digits_id(const Json::Value& id) {
  if (!id.isString()) return false;
  const std::string text = id.asString();
  if (text.empty() || text.size() > 32) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The signal command as the host writes it, the id first.
std::string signal_text(const std::string& id, const std::string* set_value) {
  std::string text = "{\"signal_id\":\"" + id + "\"";
  if (set_value != nullptr) text += ",\"SetValue\":\"" + *set_value + "\"";
  return text + "}";
}

}  // namespace

// The cut counts bytes, not characters. The cast to unsigned keeps bytes from 0x80 up, as in UTF-8
// text, from comparing as negative and turning into '?'.
std::string quoted_part(const std::string& text, size_t max) {
  std::string out = text.substr(0, max);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

bool is_write_code(int code) {
  switch (static_cast<Code>(code)) {
    case Code::unit_on: case Code::unit_off: case Code::return_temp: case Code::return_humidity:
    case Code::write_register: case Code::write_registers: case Code::set_by_signal:
    case Code::switch_by_signal:
      return true;
    default:
      return false;
  }
}

// The two raw register writes have a status word of their own. Every other code gets `confirmed`,
// even one that writes nothing, so the result means something only where is_write_code() is true.
int confirmed_status_of(int code) {
  return code == code_number(Code::write_register) || code == code_number(Code::write_registers)
             ? velmora::status::written
             : velmora::status::confirmed;
}

ControlCommand request_for(int code, std::vector<uint8_t> input, std::string label) {
  ControlCommand r;
  r.code = code;
  r.input = std::move(input);
  r.label = std::move(label);
  r.writes = is_write_code(code);
  r.confirmed_status = confirmed_status_of(code);
  r.reads_document =
      code == code_number(Code::document_text) || code == code_number(Code::document_address);
  return r;
}

ControlCommand::ControlCommand(std::string unit_name, std::string label_text, int code_value,
                               std::vector<uint8_t> input_bytes) {
  *this = request_for(code_value, std::move(input_bytes), std::move(label_text));
  // Set after the assignment above, which replaces the whole object and would clear the unit.
  unit = std::move(unit_name);
}

ControlCommand switch_request(bool on) {
  return request_for(code_number(on ? Code::unit_on : Code::unit_off), {}, on ? "on" : "off");
}

// The same value text goes into the input and the label: 245 tenths become "24.5", giving the
// label "return-temp 24.5".
ControlCommand set_point_request(SetPoint which, uint16_t tenths) {
  const bool temp = which == SetPoint::return_temp;
  const std::string value = set_point_text(tenths);
  const std::string text = signal_text(
      temp ? velmora::signal_id::return_temp : velmora::signal_id::return_humidity, &value);
  return request_for(code_number(Code::set_by_signal), {text.begin(), text.end()},
                     std::string(temp ? "return-temp " : "return-humidity ") + value);
}

bool signal_request(const Json::Value& command, ControlCommand& out, std::string& error) {
  // The object test must come first, because jsoncpp does not allow a member lookup on a text or a
  // number.
  if (!command.isObject() || !digits_id(command["signal_id"])) {
    error = "signal takes an object {\"signal_id\":\"<digits>\",\"SetValue\":..}";
    return false;
  }
  for (const std::string& key : command.getMemberNames()) {
    if (key != "signal_id" && key != "SetValue") {
      error = "signal: unknown member \"" + quoted_part(key) + "\" (known: signal_id, SetValue)";
      return false;
    }
  }
  // An absent SetValue and a null one are treated alike: the text then carries the signal id
  // alone. `out` is assigned only once everything has been accepted.
  const Json::Value& set = command["SetValue"];
  std::string value;
  if (!set.isNull()) {
    uint16_t tenths = 0;
    if (!set_point_from_json(set, tenths)) {
      error = std::string("signal: \"SetValue\" ") + kSetPointForm;
      return false;
    }
    value = set_point_text(tenths);
  }
  const std::string text = signal_text(command["signal_id"].asString(), set.isNull() ? nullptr : &value);
  out = request_for(code_number(Code::set_by_signal), {text.begin(), text.end()}, "signal " + text);
  return true;
}

}  // namespace site
