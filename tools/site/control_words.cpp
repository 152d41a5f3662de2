/*
 * Turns the words of a control command line into a ControlCommand, driven by one table of verbs.
 * parse_control() finds the verb's row, checks the number of values, lets the row's builder fill
 * the input and finally passes code and input through request_for(). The usage line and the help
 * text are produced from the same table, so they follow any change to it.
 */
#include "tools/site/control_words.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "device/control_codes.h"
#include "tools/common/parse.h"
#include "tools/site/set_point.h"

namespace site {

namespace {

using velmora::Code;
using velmora::code_number;
using Words = std::vector<std::string>;

// Appends the word as it lies in memory: on a little-endian host 3501 (0x0DAD) becomes the bytes
// AD 0D.
void put_word(std::vector<uint8_t>& bytes, uint16_t word) {
  uint8_t host[2];
  std::memcpy(host, &word, sizeof word);  // the plug-in reads its words in host order
  bytes.insert(bytes.end(), host, host + 2);
}

// Appends one byte per pair of digits, so "F000" gives F0 00. An empty text passes and adds
// nothing; on failure the pairs already read stay in `out`.
bool hex_bytes(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    const std::string pair = text.substr(i, 2);
    char* end = nullptr;
    const long v = std::strtol(pair.c_str(), &end, 16);
    // strtol() accepts a leading space or sign, so "+5" would pass as 5 without the test of the
    // first character. The end pointer catches a bad second one, as in "5g".
    if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Fills the request's input (and, for `code`, its code) from the words after the verb; false
// with the message.
using Build = bool (*)(const Words& values, ControlCommand& request, std::string& error);

// The table row already gives the code, and these verbs have no input to add.
bool no_input(const Words&, ControlCommand&, std::string&) { return true; }

// A set-point in the same request the page and MQTT make of it.
bool set_point(SetPoint which, const char* verb, const Words& v, ControlCommand& r,
               std::string& error) {
  uint16_t tenths = 0;
  if (!set_point_from_text(v[0], tenths)) {
    error = std::string("control ") + verb + " " + kSetPointForm;
    return false;
  }
  // Replaces the whole request, label included; parse_control() then keeps that label instead of
  // the typed words.
  r = set_point_request(which, tenths);
  return true;
}

bool return_temp(const Words& v, ControlCommand& r, std::string& error) {
  return set_point(SetPoint::return_temp, "return-temp", v, r, error);
}

bool return_humidity(const Words& v, ControlCommand& r, std::string& error) {
  return set_point(SetPoint::return_humidity, "return-humidity", v, r, error);
}

// "write 3501 245" yields four bytes, the address word followed by the value word.
bool address_value(const Words& v, ControlCommand& r, std::string& error) {
  long long address, value;
  if (!tools::whole_number(v[0], 0, 65535, address) || !tools::whole_number(v[1], 0, 65535, value)) {
    error = "control write takes an address and a value, each a whole number 0..65535";
    return false;
  }
  put_word(r.input, static_cast<uint16_t>(address));
  put_word(r.input, static_cast<uint16_t>(value));
  return true;
}

// The address is simply the first word, held to the same range as the values. The table's limit of
// 124 words is therefore one address and up to 123 values, the most that one Modbus write of
// multiple registers can carry.
bool address_values(const Words& v, ControlCommand& r, std::string& error) {
  for (const std::string& word : v) {
    long long n;
    if (!tools::whole_number(word, 0, 65535, n)) {
      error = "control write-many: '" + word + "' is not a whole number 0..65535";
      return false;
    }
    put_word(r.input, static_cast<uint16_t>(n));
  }
  return true;
}

// The text goes in byte for byte, unchecked and without a terminating zero.
bool text(const Words& v, ControlCommand& r, std::string&) {
  r.input.assign(v[0].begin(), v[0].end());
  return true;
}

// The signal command's JSON, read as the page and MQTT read theirs.
bool signal(const Words& v, ControlCommand& r, std::string& error) {
  Json::Value command;
  std::string why;
  if (!tools::parse_json(v[0], command, why, true)) {
    error = "control signal: the text is not JSON: " + why;
    return false;
  }
  // The reasons from signal_request() start with "signal", so the prefix makes them read like the
  // other messages here.
  if (!signal_request(command, r, error)) {
    error = "control " + error;
    return false;
  }
  return true;
}

bool any_code(const Words& v, ControlCommand& r, std::string& error) {
  long long n;
  // These are the limits of a 32-bit int, so the cast below keeps the value.
  if (!tools::whole_number(v[0], -2147483648LL, 2147483647LL, n)) {
    error = "control code takes a code number and optionally its input as hex, e.g. code 206 "
            "B60D0100";
    return false;
  }
  r.code = static_cast<int>(n);
  // The hex is taken as raw bytes, so 16-bit words must be typed in host order: on a little-endian
  // host B60D0100 holds the words 3510 and 1.
  if (v.size() == 2 && !hex_bytes(v[1], r.input)) {
    error = "control code: '" + v[1] + "' is not hex bytes (two digits each, e.g. F000)";
    return false;
  }
  return true;
}

// A builder may index its values up to min_values without checking, because parse_control()
// compares the count with the row first.
struct Verb {
  const char* verb;
  size_t min_values, max_values;  // words after the verb
  Code code;                      // `code` takes its code from its first value
  Build build;
  const char* form;               // the verb and its values, as the usage shows them
  const char* arity_error;        // what the verb takes, when the count of values is wrong
  const char* help;
};

// Code::status in the `code` row only holds the place until any_code() puts in the number typed.
// control_help() recognises that row by it and prints "N", as it would for any other row given
// that code.
const Verb kVerbs[] = {
    {"on", 0, 0, Code::unit_on, no_input, "on", "no arguments", "switch the unit on"},
    {"off", 0, 0, Code::unit_off, no_input, "off", "no arguments", "switch the unit off"},
    {"return-temp", 1, 1, Code::set_by_signal, return_temp, "return-temp V",
     "one value, e.g. 24.5", "return-air temperature set-point, 0..6553.5 degrees"},
    {"return-humidity", 1, 1, Code::set_by_signal, return_humidity, "return-humidity V",
     "one value, e.g. 55.5", "return-air humidity set-point, 0..6553.5 percent"},
    {"write", 2, 2, Code::write_register, address_value, "write ADDR VALUE",
     "a register address and a value, e.g. write 3501 245", "write one register"},
    {"write-many", 2, 124, Code::write_registers, address_values, "write-many ADDR V...",
     "an address and 1..123 values, e.g. write-many 3506 330 140",
     "write 1..123 consecutive registers"},
    {"signal", 1, 1, Code::set_by_signal, signal, "signal JSON",
     "one JSON text, e.g. '{\"signal_id\":\"150800310010\",\"SetValue\":\"24.5\"}'",
     "a set-point by signal id, e.g. '{\"signal_id\":\"150800310010\",\"SetValue\":\"24.5\"}'"},
    {"switch", 1, 1, Code::switch_by_signal, text, "switch TEXT",
     "one text: the signal id (mode 1) or a JSON command",
     "on or off by signal id: 140800280010 / 140800300010 (mode 1), else JSON"},
    {"code", 1, 2, Code::status, any_code, "code N [HEX]",
     "a code number and optionally its input as hex, e.g. code 206 B60D0100",
     "any control code with its input bytes in hex (code 801: the document)"},
};

// The match is exact, case included. The pointer refers to the static table and is null for an
// unknown word.
const Verb* find_verb(const std::string& word) {
  for (const Verb& v : kVerbs)
    if (word == v.verb) return &v;
  return nullptr;
}

}  // namespace

std::string control_forms() {
  std::string forms;
  for (const Verb& v : kVerbs) forms += (forms.empty() ? "" : " | ") + std::string(v.form);
  return forms;
}

std::string control_help() {
  std::string help;
  for (const Verb& v : kVerbs) {
    std::string form = v.form;
    // Pads the form to a fixed column; a form longer than 22 characters would be cut off here.
    form.resize(22, ' ');
    const std::string code =
        v.code == Code::status ? std::string("N") : std::to_string(code_number(v.code));
    // "N" gets three spaces and a three-digit code one, so the help texts start in the same
    // column.
    help += "  " + form + " code " + code + (code.size() < 3 ? "   " : " ") + v.help + "\n";
  }
  return help;
}

// `r` is cleared first, so nothing from an earlier command survives, not even when this one is
// refused.
bool parse_control(const Words& w, ControlCommand& r, std::string& error) {
  r = ControlCommand{};
  if (w.empty()) {
    error = "control needs a command: " + control_forms();
    return false;
  }
  const Verb* verb = find_verb(w[0]);
  if (verb == nullptr) {
    std::string verbs;
    for (const Verb& v : kVerbs) verbs += (verbs.empty() ? "" : ", ") + std::string(v.verb);
    error = "unknown control command '" + w[0] + "': use " + verbs;
    return false;
  }
  const Words values(w.begin() + 1, w.end());
  if (values.size() < verb->min_values || values.size() > verb->max_values) {
    error = "control " + w[0] + " takes " + verb->arity_error;
    return false;
  }
  // Set before the builder runs, so that any_code() can overwrite it.
  r.code = code_number(verb->code);
  if (!verb->build(values, r, error)) return false;
  // Set-point and signal requests arrive with a label already made. The others get the typed words
  // joined by spaces, such as "write 3501 245".
  std::string label = r.label;
  if (label.empty())
    for (const std::string& word : w) label += (label.empty() ? "" : " ") + word;
  // Must come last: the write flag, the confirming status and the document flag are derived from
  // the final code, which for `code` is known only after its builder has run.
  r = request_for(r.code, std::move(r.input), std::move(label));
  return true;
}

}  // namespace site
