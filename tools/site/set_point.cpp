#include "tools/site/set_point.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace site {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool set_point_from_text(const std::string& text, uint16_t& tenths) {
  const size_t point = text.find('.');
  const size_t whole_digits = point == std::string::npos ? text.size() : point;
  if (whole_digits < 1 || whole_digits > 4) return false;
  if (point != std::string::npos && text.size() != point + 2) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == point) continue;
    if (!digit(text[i])) return false;
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  if (point == std::string::npos) value *= 10;
  if (value > kMaxSetPointTenths) return false;
  tenths = static_cast<uint16_t>(value);
  return true;
}

bool set_point_from_json(const Json::Value& value, uint16_t& tenths) {
  if (value.isString()) return set_point_from_text(value.asString(), tenths);
  if (!value.isNumeric() || value.isBool()) return false;
  const double v = value.asDouble();
  if (!std::isfinite(v) || v < 0 || v > kMaxSetPointTenths / 10.0 + 0.05) return false;
  // A decimal number in binary is near its tenths, never on them: 24.5 * 10 may be 244.99999.
  // It is a whole tenth when its one-decimal text reads back as the very same number: 24.5 is,
  // 1e-7 and 24.500000001 are not (they would be written as 0 and 24.5).
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  if (std::strtod(text, nullptr) != v) return false;
  const double nearest = std::round(v * 10);
  if (nearest > kMaxSetPointTenths) return false;
  tenths = static_cast<uint16_t>(nearest);
  return true;
}

std::string set_point_text(uint16_t tenths) {
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text;
}

}  // namespace site
