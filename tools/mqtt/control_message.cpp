#include "tools/mqtt/control_message.h"

#include <cmath>
#include <cstring>

#include <json/json.h>

#include "device/control_codes.h"
#include "tools/common/parse.h"

namespace mqtt {

namespace {

void put_word(std::vector<uint8_t>& bytes, uint16_t word) {
  uint8_t host[2];
  std::memcpy(host, &word, sizeof word);  // the plug-in reads its words in host order
  bytes.insert(bytes.end(), host, host + 2);
}

std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// The signal command as the host writes it, the id first.
std::string signal_text(const std::string& id, const Json::Value& set_value) {
  std::string text = "{\"signal_id\":" + compact(Json::Value(id));
  if (!set_value.isNull()) text += ",\"SetValue\":" + compact(set_value);
  return text + "}";
}

// A set-point in tenths: a number or a decimal text with at most one digit after the point.
// The unit stores tenths in one register, so 0..6553.5.
bool set_point_tenths(const Json::Value& value, long& tenths) {
  if (value.isString()) {
    const std::string text = value.asString();
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    if (whole.empty() || whole.size() > 4 || (point != std::string::npos && fraction.size() != 1))
      return false;
    for (const char c : whole + fraction)
      if (c < '0' || c > '9') return false;
    tenths = std::stol(whole) * 10 + (fraction.empty() ? 0 : fraction[0] - '0');
  } else if (value.isNumeric()) {
    const double v = value.asDouble();
    if (!std::isfinite(v) || v < 0 || v > 6553.5) return false;
    const double scaled = v * 10;
    if (std::fabs(scaled - std::round(scaled)) > 1e-6) return false;
    tenths = std::lround(scaled);
  } else {
    return false;
  }
  return tenths >= 0 && tenths <= 65535;
}

std::string tenths_text(long tenths) {
  return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "");
}

bool signal_id_text(const Json::Value& id) {
  if (!id.isString()) return false;
  const std::string text = id.asString();
  if (text.empty() || text.size() > 32) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool parse_control_message(const std::string& payload, const std::string& unit,
                           ControlMessage& message, std::string& error) {
  message = ControlMessage{};
  message.command.unit = unit;
  if (payload.size() > kMaxControlMessage) {
    error = "the command is larger than 1024 bytes";
    return false;
  }
  Json::Value root;
  std::string parse_error;
  if (!tools::parse_json(payload, root, parse_error, true)) {
    error = "the command is not JSON: " + parse_error;
    return false;
  }
  if (!root.isObject()) {
    error = "the command must be a JSON object: {\"command\":..,\"value\":..}";
    return false;
  }
  const Json::Value& id = root["id"];
  if (!id.isNull()) {
    if (!id.isString() || id.asString().size() > 64) {
      error = "\"id\" must be a text of at most 64 characters";
      return false;
    }
    message.id = id.asString();
  }
  for (const std::string& key : root.getMemberNames()) {
    if (key != "command" && key != "value" && key != "id") {
      error = "unknown member \"" + key + "\" (known: command, value, id)";
      return false;
    }
  }
  if (!root["command"].isString()) {
    error = "\"command\" must be one of on, off, return-temp, return-humidity, signal";
    return false;
  }
  const std::string verb = root["command"].asString();
  const Json::Value& value = root["value"];
  site::ControlCommand& c = message.command;
  if (verb == "on" || verb == "off") {
    if (!value.isNull()) {
      error = verb + " takes no value";
      return false;
    }
    c.code = velmora::code_number(verb == "on" ? velmora::Code::unit_on : velmora::Code::unit_off);
    c.label = verb;
  } else if (verb == "return-temp" || verb == "return-humidity") {
    long tenths = 0;
    if (!set_point_tenths(value, tenths)) {
      error = verb + " takes a value 0..6553.5 with at most one decimal, e.g. 24.5";
      return false;
    }
    const bool temp = verb == "return-temp";
    c.label = verb + " " + tenths_text(tenths);
    if (tenths % 10 == 0) {
      // Whole values go by the set-point code, the unit getting their tenfold.
      c.code = velmora::code_number(temp ? velmora::Code::return_temp
                                         : velmora::Code::return_humidity);
      put_word(c.input, static_cast<uint16_t>(tenths / 10));
    } else {
      // Tenths go by signal id: {"signal_id":..,"SetValue":"24.5"}.
      const std::string text = signal_text(temp ? velmora::signal_id::return_temp
                                                : velmora::signal_id::return_humidity,
                                           Json::Value(tenths_text(tenths)));
      c.code = velmora::code_number(velmora::Code::set_by_signal);
      c.input.assign(text.begin(), text.end());
    }
  } else if (verb == "signal") {
    if (!value.isObject() || !signal_id_text(value["signal_id"])) {
      error = "signal takes an object {\"signal_id\":\"<digits>\",\"SetValue\":..}";
      return false;
    }
    for (const std::string& key : value.getMemberNames()) {
      if (key != "signal_id" && key != "SetValue") {
        error = "signal: unknown member \"" + key + "\" (known: signal_id, SetValue)";
        return false;
      }
    }
    const Json::Value& set = value["SetValue"];
    if (!set.isNull() && !set.isString() && !set.isNumeric()) {
      error = "signal: \"SetValue\" must be a number or a text";
      return false;
    }
    const std::string text = signal_text(value["signal_id"].asString(), set);
    c.code = velmora::code_number(velmora::Code::set_by_signal);
    c.input.assign(text.begin(), text.end());
    c.label = "signal " + text;
  } else {
    error = "unknown command '" + verb + "': use on, off, return-temp, return-humidity or signal";
    return false;
  }
  return true;
}

}  // namespace mqtt
