/*
 * Turns one signal's reading into a number, a JSON value or text, all at the same precision.
 * value_number does the rounding and the other two build on it; its NaN tells them there is
 * nothing to show, which becomes null or "".
 */
#include "tools/site/value_json.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace site {

namespace {
// Divisor 10 gives 1 decimal, and 100 or more gives 2; a counter has none whatever its divisor.
int decimals_of(const SignalInfo& s) {
  if (s.counter || s.divisor <= 1) return 0;
  return s.divisor >= 100 ? 2 : 1;
}
}  // namespace

int value_decimals(const SignalInfo& s) { return decimals_of(s); }

double value_number(const SignalInfo& s, const SignalValue& v) {
  switch (s.kind) {
    case SignalKind::status: return std::numeric_limits<double>::quiet_NaN();
    case SignalKind::alarm: return v.number != 0 ? 1 : 0;
    case SignalKind::analogue:
      if (!std::isfinite(v.number)) return std::numeric_limits<double>::quiet_NaN();
      // A reading finer than the unit's own precision is noise: the float of 18.2 is
      // 18.2000007629395 written out in full.
      if (decimals_of(s) == 0) return std::round(v.number);
      // With divisor 10, 18.2000007629395 becomes round(182.000007629395) / 10 = 18.2.
      return std::round(v.number * s.divisor) / s.divisor;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

Json::Value value_json(const SignalInfo& s, const SignalValue& v) {
  switch (s.kind) {
    case SignalKind::status: return v.text != nullptr ? Json::Value(v.text) : Json::Value();
    case SignalKind::alarm: return v.number != 0;
    case SignalKind::analogue: {
      const double n = value_number(s, v);
      if (!std::isfinite(n)) return Json::Value();
      // Int64 ends near 9.22e18, and casting a double beyond it is undefined.
      if (decimals_of(s) == 0 && std::fabs(n) < 9e18) return Json::Int64(n);
      return n;
    }
  }
  return Json::Value();
}

std::string value_text(const SignalInfo& s, const SignalValue& v) {
  if (s.kind == SignalKind::status) return v.text != nullptr ? v.text : "";
  const double n = value_number(s, v);
  if (!std::isfinite(n)) return "";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals_of(s), n);
  return buffer;
}

}  // namespace site
