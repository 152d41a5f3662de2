// Control commands: switching the unit, writing set-points and registers, handing out the
// document, and the control status word.
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <iostream>

#include "device/velmora.h"

namespace {

constexpr int kOnOffRegister = 3510;
constexpr int kReturnTempRegister = 3501;
constexpr int kReturnHumidityRegister = 3505;

const char* const kSignalUnitOn = "140800280010";
const char* const kSignalUnitOff = "140800300010";
const char* const kSignalReturnTemp = "150800310010";
const char* const kSignalReturnHumidity = "150800340010";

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

// A set-point in tenths from its text: leading blanks, optional sign, digits, optional decimals,
// rounded to the nearest tenth. False when the text does not start with a number.
bool tenths_from_text(const std::string& text, long long& tenths) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long whole = 0;
  bool digits = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    digits = true;
    if (whole < 1000000) whole = whole * 10 + (text[i] - '0');  // far beyond any set-point
  }
  int tenth = 0;
  bool round_up = false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      digits = true;
      tenth = text[i++] - '0';
      if (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        round_up = text[i] >= '5';
    }
  }
  if (!digits) return false;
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

void Velmora::start_command(int state) {
  poll_state_ = state;  // a polling cycle under way ends here
  ctrl_status_ = -1;
  OpenPort();
}

int Velmora::write_single(int state, int address, uint16_t value, int status) {
  poll_state_ = state;
  ctrl_status_ = status;
  ctrl_value_ = value;
  return modbus_write_register(address, value);
}

void Velmora::handle_control_reply() {
  const uint16_t first = tab_rp_registers_[0];
  const uint16_t second = tab_rp_registers_[1];
  switch (poll_state_) {
    case kStateUnitOn:
    case kStateUnitOff:
    case kStateReturnTemp:
    case kStateReturnHumidity:
      ctrl_status_ = first == ctrl_value_ ? 0 : 3;
      break;
    case kStateWriteRegister:
      ctrl_status_ = first == ctrl_value_ ? 1 : 3;
      break;
    case kStateWriteRegisters:
      ctrl_status_ = first == 16 && second == ctrl_value_ ? 1 : 3;
      break;
    default:
      break;
  }
}

int Velmora::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                             int& ret_len) {
  std::cout << "Velmora::DeviceIoControl " << code << std::endl;

  // Whatever the code, a buffer that is not there cannot be read or written.
  if (in_len < 0 || out_len < 0 || (in == nullptr && in_len != 0) ||
      (out == nullptr && out_len != 0))
    return refuse(ret_len);

  switch (code) {
    case kStateUnitOn:
    case kStateUnitOff: {
      const uint16_t value = code == kStateUnitOn ? 1 : 0;
      start_command(code);
      ctrl_value_ = value;
      modbus_write_register(kOnOffRegister, value);
      return OrvVDevice::DeviceIoControl(code, in, in_len, out, out_len, ret_len);
    }
    case kStateReturnTemp:
    case kStateReturnHumidity: {
      if (in_len != 2) return refuse(ret_len);
      // The unit must never get a truncated set-point.
      const uint32_t tenfold = 10u * word_in(in, 0);
      if (tenfold > 0xFFFF) return refuse(ret_len);
      start_command(code);
      ctrl_value_ = static_cast<int>(tenfold);
      modbus_write_register(code == kStateReturnTemp ? kReturnTempRegister : kReturnHumidityRegister,
                            static_cast<int>(tenfold));
      return OrvVDevice::DeviceIoControl(code, in, in_len, out, out_len, ret_len);
    }
    case kStateWriteRegister: {
      if (in_len < 4) return refuse(ret_len);
      const uint16_t address = word_in(in, 0);
      const uint16_t value = word_in(in, 1);
      start_command(code);
      ctrl_value_ = value;
      modbus_write_register(address, value);
      return 0;
    }
    case kStateWriteRegisters: {
      const int n = in_len / 2 - 1;
      if (n < 1 || n > 123) return refuse(ret_len);  // one register at least, one frame at most
      uint16_t words[123];
      std::memcpy(words, static_cast<const uint8_t*>(in) + 2, 2 * static_cast<size_t>(n));
      start_command(code);
      ctrl_value_ = n;
      modbus_write_registers(word_in(in, 0), n, words);
      return 0;
    }
    case kStateSetBySignal:
      return set_value_by_signal(in, in_len, out, out_len, ret_len);
    case kStateSwitchBySignal:
      return switch_by_signal(in, in_len, out, out_len, ret_len);
    case 801:
      return document_text(out, out_len, ret_len);
    case 803:
      return document_address(out, out_len, ret_len);
    default:
      if (out_len >= 4) {
        const int32_t status = ctrl_status_;
        std::memcpy(out, &status, sizeof status);
        ret_len = 4;
      } else {
        ret_len = 0;
      }
      return OrvVDevice::DeviceIoControl(code, in, in_len, out, out_len, ret_len);
  }
}

int Velmora::set_value_by_signal(const void* in, int in_len, void* out, int out_len,
                                 int& ret_len) {
  start_command(kStateSetBySignal);
  Json::Value command;
  if (!parse_object(in, in_len, command)) return refuse(ret_len);
  std::string id;
  bool has_id;
  if (!member_text(command, "signal_id", id, has_id)) return refuse(ret_len);
  if (has_id && (id == kSignalReturnTemp || id == kSignalReturnHumidity)) {
    const Json::Value& set_value = command["SetValue"];
    if (!set_value.isNull()) {
      uint16_t tenths;
      if (!set_point_tenths(set_value, tenths)) return refuse(ret_len);
      const bool temp = id == kSignalReturnTemp;
      write_single(temp ? kStateReturnTemp : kStateReturnHumidity,
                   temp ? kReturnTempRegister : kReturnHumidityRegister, tenths, -1);
    }
  }
  return OrvVDevice::DeviceIoControl(kStateSetBySignal, in, in_len, out, out_len, ret_len);
}

int Velmora::switch_by_signal(const void* in, int in_len, void* out, int out_len, int& ret_len) {
  start_command(kStateSwitchBySignal);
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
  if (id == kSignalUnitOn)
    write_single(kStateUnitOn, kOnOffRegister, 1, 1);
  else if (id == kSignalUnitOff)
    write_single(kStateUnitOff, kOnOffRegister, 0, 1);
  return OrvVDevice::DeviceIoControl(kStateSwitchBySignal, in, in_len, out, out_len, ret_len);
}

int Velmora::document_text(void* out, int out_len, int& ret_len) {
  GenJsonData();
  // The text is written once per build and copied out under the same lock, so a rebuild on
  // another thread never hands out half of one document and half of the next.
  std::lock_guard<std::mutex> lock(json_mutex_);
  if (!json_text_valid_) {
    Json::FastWriter writer;
    json_text_ = writer.write(json_document_);
    json_text_valid_ = !json_document_lent_;
  }
  ret_len = static_cast<int>(json_text_.size());
  if (json_text_.size() > static_cast<size_t>(out_len)) return -1;
  std::memcpy(out, json_text_.data(), json_text_.size());
  return 0;
}

int Velmora::document_address(void* out, int out_len, int& ret_len) {
  GenJsonData();
  const Json::Value* address = &json_document_;
  ret_len = static_cast<int>(sizeof address);
  if (out_len < static_cast<int>(sizeof address)) return -1;
  {
    // The caller may change the document through its address: the next pass finds its members
    // again instead of trusting the addresses it kept, and code 801 writes the text afresh from
    // the document until that pass.
    std::lock_guard<std::mutex> lock(json_mutex_);
    document_writer_.forget();
    json_text_valid_ = false;
    json_document_lent_ = true;
  }
  std::memcpy(out, &address, sizeof address);
  return 0;
}
