// Control commands: switching the unit, writing set-points and registers, handing out the
// document, and the control status word.
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>

#include "device/velmora.h"

namespace {

using velmora::Code;
namespace reg = velmora::control_register;
namespace status = velmora::status;

constexpr int kMaxWriteRegisters = 123;  // what one function 16 frame carries

uint16_t word_in(const void* in, int index) {
  uint16_t w;
  std::memcpy(&w, static_cast<const uint8_t*>(in) + 2 * index, sizeof w);
  return w;
}

// Parses a command text as a JSON object; false when it is not valid JSON or not an object.
// The reader throws on text nested deeper than it allows; that is invalid input too, and must not
// reach the host as an exception.
bool parse_object(const void* in, int in_len, Json::Value& out) {
  if (in_len <= 0) return false;
  const char* begin = static_cast<const char*>(in);
  Json::Reader reader;
  try {
    return reader.parse(begin, begin + in_len, out, false) && out.isObject();
  } catch (const std::exception&) {
    return false;
  }
}

// A refused command produced nothing.
int refuse(int& ret_len) {
  ret_len = 0;
  return -1;
}

// The text of a member, or false when the member is present with a kind that has no text.
bool member_text(const Json::Value& object, const char* key, std::string& text, bool& present) {
  const Json::Value& v = object[key];
  present = !v.isNull();
  if (!present) return true;
  if (v.isArray() || v.isObject()) return false;
  text = v.asString();
  return true;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A full-width digit (U+FF10..U+FF19, as an input method types it) in UTF-8 at text[i].
bool wide_digit_at(const std::string& text, size_t i) {
  return i + 2 < text.size() && text[i] == '\xEF' && text[i + 1] == '\xBC' &&
         static_cast<unsigned char>(text[i + 2]) >= 0x90 &&
         static_cast<unsigned char>(text[i + 2]) <= 0x99;
}

// Right after a decimal number, a character that makes it another number than the one read: a
// second point, a decimal comma, an exponent, a radix prefix (0x), or a full-width point or comma.
bool continues_number(const std::string& text, size_t i) {
  if (i >= text.size()) return false;
  switch (text[i]) {
    case '.': case ',': case 'e': case 'E': case 'x': case 'X':
      return true;
    default:
      return text.compare(i, 3, "\xEF\xBC\x8E") == 0 || text.compare(i, 3, "\xEF\xBC\x8C") == 0;
  }
}

// A set-point in tenths from its text: leading blanks, optional sign, digits, optional point and
// decimals, rounded to the nearest tenth. Text after the number is ignored ("24 °C"), unless the
// number goes on beyond what a plain decimal reads: a character that continues it right after it
// ("24.5.1", "2.45e1", "0x10", "24,5") or a digit anywhere after it ("24 5", "24a5"). False then,
// and when the text does not start with a number.
bool tenths_from_text(const std::string& text, long long& tenths) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long whole = 0;
  bool digits = false;
  for (; i < text.size() && ascii_digit(text[i]); ++i) {
    digits = true;
    if (whole < 1000000) whole = whole * 10 + (text[i] - '0');  // far beyond any set-point
  }
  int tenth = 0;
  bool round_up = false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (int place = 1; i < text.size() && ascii_digit(text[i]); ++i, ++place) {
      digits = true;
      if (place == 1) tenth = text[i] - '0';
      if (place == 2) round_up = text[i] >= '5';
    }
  }
  if (!digits || continues_number(text, i)) return false;
  for (size_t j = i; j < text.size(); ++j)
    if (ascii_digit(text[j]) || wide_digit_at(text, j)) return false;
  tenths = whole * 10 + tenth + (round_up ? 1 : 0);
  if (negative) tenths = -tenths;
  return true;
}

// The tenfold of a set value; false when there is no number or it does not fit a register.
bool set_point_tenths(const Json::Value& v, uint16_t& out) {
  long long tenths;
  if (v.isNumeric() && !v.isBool()) {
    const double scaled = std::round(v.asDouble() * 10.0);
    if (!(scaled >= 0.0 && scaled <= 65535.0)) return false;
    tenths = static_cast<long long>(scaled);
  } else if (v.isString()) {
    if (!tenths_from_text(v.asString(), tenths)) return false;
  } else {
    return false;
  }
  if (tenths < 0 || tenths > 65535) return false;
  out = static_cast<uint16_t>(tenths);
  return true;
}

}  // namespace

void Velmora::start_command(Code code, std::optional<int> value) {
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    poll_state_ = command_state(code);  // a polling cycle under way ends here
    ctrl_status_ = status::unknown;
    if (value) ctrl_value_ = *value;
  }
  OpenPort();
}

int Velmora::write_single(Code state, int address, uint16_t value, int pending_status) {
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    poll_state_ = command_state(state);
    ctrl_status_ = pending_status;
    ctrl_value_ = value;
  }
  return modbus_write_register(address, value);
}

void Velmora::handle_control_reply(int state) {
  const uint16_t first = tab_rp_registers_[0];
  const uint16_t second = tab_rp_registers_[1];
  switch (state) {
    case command_state(Code::unit_on):
    case command_state(Code::unit_off):
    case command_state(Code::return_temp):
    case command_state(Code::return_humidity):
      ctrl_status_ = first == ctrl_value_ ? status::confirmed : status::echo_differs;
      break;
    case command_state(Code::write_register):
      ctrl_status_ = first == ctrl_value_ ? status::written : status::echo_differs;
      break;
    case command_state(Code::write_registers): {
      // The host puts the reply's function code first and the quantity the unit echoed second.
      const uint16_t function = static_cast<uint16_t>(SPModbus::Function::write_registers);
      ctrl_status_ = first == function && second == ctrl_value_ ? status::written
                                                                 : status::echo_differs;
      break;
    }
    default:
      break;
  }
}

int Velmora::control_status() const {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return ctrl_status_;
}

int Velmora::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                             int& ret_len) {
  std::cout << "Velmora::DeviceIoControl " << code << std::endl;

  // Whatever the code, a buffer that is not there cannot be read or written.
  if (in_len < 0 || out_len < 0 || (in == nullptr && in_len != 0) ||
      (out == nullptr && out_len != 0))
    return refuse(ret_len);

  switch (static_cast<Code>(code)) {
    case Code::unit_on:
    case Code::unit_off: {
      const uint16_t value = code == velmora::code_number(Code::unit_on) ? 1 : 0;
      start_command(static_cast<Code>(code), value);
      modbus_write_register(reg::on_off, value);
      return OrvVDevice::DeviceIoControl(code, in, in_len, out, out_len, ret_len);
    }
    case Code::return_temp:
    case Code::return_humidity: {
      if (in_len != 2) return refuse(ret_len);
      // The unit must never get a truncated set-point.
      const uint32_t tenfold = 10u * word_in(in, 0);
      if (tenfold > 0xFFFF) return refuse(ret_len);
      start_command(static_cast<Code>(code), static_cast<int>(tenfold));
      modbus_write_register(static_cast<Code>(code) == Code::return_temp ? reg::return_temp
                                                                          : reg::return_humidity,
                            static_cast<int>(tenfold));
      return OrvVDevice::DeviceIoControl(code, in, in_len, out, out_len, ret_len);
    }
    case Code::write_register: {
      if (in_len < 4) return refuse(ret_len);
      const uint16_t address = word_in(in, 0);
      const uint16_t value = word_in(in, 1);
      start_command(Code::write_register, value);
      modbus_write_register(address, value);
      return 0;
    }
    case Code::write_registers: {
      const int n = in_len / 2 - 1;
      // One register at least, as many as one frame carries at most.
      if (n < 1 || n > kMaxWriteRegisters) return refuse(ret_len);
      uint16_t words[kMaxWriteRegisters];
      std::memcpy(words, static_cast<const uint8_t*>(in) + 2, 2 * static_cast<size_t>(n));
      start_command(Code::write_registers, n);
      modbus_write_registers(word_in(in, 0), n, words);
      return 0;
    }
    case Code::set_by_signal:
      return set_value_by_signal(in, in_len, out, out_len, ret_len);
    case Code::switch_by_signal:
      return switch_by_signal(in, in_len, out, out_len, ret_len);
    case Code::document_text:
      return document_text(out, out_len, ret_len);
    case Code::document_address:
      return document_address(out, out_len, ret_len);
    case Code::status:
    default:
      if (out_len >= 4) {
        const int32_t word = control_status();
        std::memcpy(out, &word, sizeof word);
        ret_len = 4;
      } else {
        ret_len = 0;
      }
      return OrvVDevice::DeviceIoControl(code, in, in_len, out, out_len, ret_len);
  }
}

int Velmora::set_value_by_signal(const void* in, int in_len, void* out, int out_len,
                                 int& ret_len) {
  start_command(Code::set_by_signal, std::nullopt);
  Json::Value command;
  if (!parse_object(in, in_len, command)) return refuse(ret_len);
  std::string id;
  bool has_id;
  if (!member_text(command, "signal_id", id, has_id)) return refuse(ret_len);
  const bool temp = id == velmora::signal_id::return_temp;
  if (has_id && (temp || id == velmora::signal_id::return_humidity)) {
    const Json::Value& set_value = command["SetValue"];
    if (!set_value.isNull()) {
      uint16_t tenths;
      if (!set_point_tenths(set_value, tenths)) return refuse(ret_len);
      write_single(temp ? Code::return_temp : Code::return_humidity,
                   temp ? reg::return_temp : reg::return_humidity, tenths, status::unknown);
    }
  }
  return OrvVDevice::DeviceIoControl(code_number(Code::set_by_signal), in, in_len, out, out_len,
                                     ret_len);
}

int Velmora::switch_by_signal(const void* in, int in_len, void* out, int out_len, int& ret_len) {
  start_command(Code::switch_by_signal, std::nullopt);
  std::string id;
  if (b_mode_ == 1) {
    if (in_len > 0) id.assign(static_cast<const char*>(in), static_cast<size_t>(in_len));
  } else {
    Json::Value command;
    if (!parse_object(in, in_len, command)) return refuse(ret_len);
    bool has_id;
    if (!member_text(command, "signal_id", id, has_id)) return refuse(ret_len);
  }
  // The status reads 1 from the moment the switch is issued until its reply is compared.
  if (id == velmora::signal_id::unit_on)
    write_single(Code::unit_on, reg::on_off, 1, status::written);
  else if (id == velmora::signal_id::unit_off)
    write_single(Code::unit_off, reg::on_off, 0, status::written);
  return OrvVDevice::DeviceIoControl(code_number(Code::switch_by_signal), in, in_len, out,
                                     out_len, ret_len);
}

void Velmora::GenJsonData() {
  document_.refresh(
      [this] {
        signals::DocumentCache::Stamp stamp;
        cycle_stamp(stamp.time, stamp.cycles);
        return stamp;
      },
      [this] { return snapshot(); });
}

int Velmora::document_text(void* out, int out_len, int& ret_len) {
  GenJsonData();
  return document_.copy_text(out, out_len, ret_len);
}

int Velmora::document_address(void* out, int out_len, int& ret_len) {
  GenJsonData();
  ret_len = static_cast<int>(sizeof(Json::Value*));
  if (out_len < static_cast<int>(sizeof(Json::Value*))) return -1;
  // The caller may change the document through its address: the cache stops trusting what it
  // kept of the document until the next build.
  const Json::Value* address = document_.lend();
  std::memcpy(out, &address, sizeof address);
  return 0;
}
