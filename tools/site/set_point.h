#pragma once
#include <cstdint>
#include <string>

#include <json/json.h>

// A set-point as every face reads it (command line, page, MQTT, a signal command's SetValue):
// the unit stores tenths in one register, so 0..6553.5 with at most one decimal. Nothing is
// rounded and nothing is ignored: "24.55", "24.5abc", " 24", "+24", "2e1" and "24." are refused
// rather than written as something else than what was asked.
namespace site {

constexpr uint32_t kMaxSetPointTenths = 65535;

// 1..4 digits, optionally a point and one digit, and nothing else.
bool set_point_from_text(const std::string& text, uint16_t& tenths);

// A text as above, or a JSON number: finite, not negative, at most one decimal.
bool set_point_from_json(const Json::Value& value, uint16_t& tenths);

// The shortest text that reads back as the same tenths: 245 -> "24.5", 240 -> "24".
std::string set_point_text(uint16_t tenths);

// What a refused set-point is told, after the command's name.
constexpr const char* kSetPointForm = "takes a value 0..6553.5 with at most one decimal, e.g. 24.5";

}  // namespace site
