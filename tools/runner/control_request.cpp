/*
 * Turns the words of a control command into a numeric code and the input bytes that go with it.
 * parse_control clears the request, picks a branch by the first word, checks the number of words
 * and then their ranges, and appends the input through put_word, hex_bytes or a plain copy. The
 * write mark and the confirmed status are worked out last from the code alone, so a command given
 * as a raw code is marked just like its named form.
 */
#include "tools/runner/control_request.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/common/parse.h"

namespace runner {

namespace {

void put_word(std::vector<uint8_t>& bytes, uint16_t word) {
  uint8_t host[2];
  std::memcpy(host, &word, sizeof word);  // the plug-in reads its words in host order
  bytes.insert(bytes.end(), host, host + 2);
}

bool hex_bytes(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    const std::string pair = text.substr(i, 2);
    char* end = nullptr;
    const long v = std::strtol(pair.c_str(), &end, 16);
    // strtol skips leading blanks and takes a sign, so " 5" or "+5" would be read to the end of
    // the pair; the test of the first character refuses them. A bad second digit, as in "5g",
    // leaves end short of the terminator.
    if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace

bool is_write_code(int code) {
  switch (code) {
    case 100: case 102: case 106: case 110: case 206: case 210: case 310: case 320:
      return true;
    default:
      return false;
  }
}

int confirmed_status_of(int code) { return code == 206 || code == 210 ? 1 : 0; }

bool parse_control(const std::vector<std::string>& w, ControlRequest& r, std::string& error) {
  // The input is appended to, so it has to start empty. After a false return the request may be
  // half filled, for example with the words before a bad write-many value, and only error is
  // meaningful.
  r = ControlRequest{};
  if (w.empty()) {
    error = "control needs a command: on, off, return-temp V, return-humidity V, write ADDR "
            "VALUE, write-many ADDR V..., signal JSON, switch TEXT or code N [HEX]";
    return false;
  }
  const std::string& verb = w[0];
  auto arity = [&](size_t n, const char* form) {
    if (w.size() == n) return true;
    error = "control " + verb + " takes " + form;
    return false;
  };
  long long a = 0;
  long long b = 0;
  if (verb == "on" || verb == "off") {
    if (!arity(1, "no arguments")) return false;
    r.code = verb == "on" ? 100 : 102;
  } else if (verb == "return-temp" || verb == "return-humidity") {
    if (!arity(2, "one value, e.g. 24")) return false;
    // The unit gets tenths: the tenfold has to fit a register.
    if (!tools::whole_number(w[1], 0, 6553, a)) {
      error = "control " + verb + " takes a whole number 0..6553 (the unit gets tenths); for "
              "decimals use: control signal '{\"signal_id\":\"" +
              std::string(verb == "return-temp" ? "150800310010" : "150800340010") +
              "\",\"SetValue\":\"24.5\"}'";
      return false;
    }
    r.code = verb == "return-temp" ? 106 : 110;
    // The number goes in as typed, not multiplied: 24 is stored as the word 24. The limit of 6553
    // leaves room for the tenfold, 65530, where 6554 would give 65540 and pass 65535.
    put_word(r.input, static_cast<uint16_t>(a));
  } else if (verb == "write") {
    if (!arity(3, "a register address and a value, e.g. write 3501 245")) return false;
    if (!tools::whole_number(w[1], 0, 65535, a) || !tools::whole_number(w[2], 0, 65535, b)) {
      error = "control write takes an address and a value, each a whole number 0..65535";
      return false;
    }
    r.code = 206;
    put_word(r.input, static_cast<uint16_t>(a));
    put_word(r.input, static_cast<uint16_t>(b));
  } else if (verb == "write-many") {
    // The verb and the address are counted too, so 125 words are 123 values, the most that one
    // Modbus write of multiple registers carries.
    if (w.size() < 3 || w.size() > 125) {
      error = "control write-many takes an address and 1..123 values, e.g. write-many 3506 330 140";
      return false;
    }
    r.code = 210;
    for (size_t i = 1; i < w.size(); ++i) {
      if (!tools::whole_number(w[i], 0, 65535, a)) {
        error = "control write-many: '" + w[i] + "' is not a whole number 0..65535";
        return false;
      }
      put_word(r.input, static_cast<uint16_t>(a));
    }
  } else if (verb == "signal" || verb == "switch") {
    if (!arity(2, verb == "signal" ? "one JSON text, e.g. '{\"signal_id\":\"150800310010\",\"SetValue\":\"24.5\"}'"
                                   : "one text: the signal id (mode 1) or a JSON command")) return false;
    r.code = verb == "signal" ? 310 : 320;
    r.input.assign(w[1].begin(), w[1].end());
  } else if (verb == "code") {
    // On a little-endian host the hex in the message's example, B60D0100, is the words 3510 and 1,
    // the same input as "write 3510 1".
    if (w.size() < 2 || w.size() > 3 || !tools::whole_number(w[1], -2147483648LL, 2147483647LL, a)) {
      error = "control code takes a code number and optionally its input as hex, e.g. code 206 B60D0100";
      return false;
    }
    r.code = static_cast<int>(a);
    if (w.size() == 3 && !hex_bytes(w[2], r.input)) {
      error = "control code: '" + w[2] + "' is not hex bytes (two digits each, e.g. F000)";
      return false;
    }
  } else {
    error = "unknown control command '" + verb + "': use on, off, return-temp, return-humidity, "
            "write, write-many, signal, switch or code";
    return false;
  }
  r.writes = is_write_code(r.code);
  r.confirmed_status = confirmed_status_of(r.code);
  return true;
}

}  // namespace runner
