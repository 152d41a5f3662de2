/*
 * Checks single members of a JSON object and copies them into the caller's variables. A reader
 * first asks whether the member is there, then tests its type and range, and assigns last, so a
 * refused value leaves the variable as it was. Refusals go through fail, which writes one shared
 * error string; a later refusal overwrites an earlier one, so the first fault is kept only if the
 * caller stops at the first false.
 */
#include "tools/common/members.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace tools {

bool Members::fail(const std::string& key, const std::string& what) {
  error_ = where(key) + ": " + what;
  return false;
}

bool Members::only(std::initializer_list<const char*> known) {
  // A value that is not an object has no names to check and passes; the readers then find their
  // members absent.
  if (!object_.isObject()) return true;
  for (const std::string& name : object_.getMemberNames()) {
    if (std::none_of(known.begin(), known.end(), [&](const char* k) { return name == k; }))
      return fail(name, "unknown member (misspelt?)");
  }
  return true;
}

bool Members::integer(const char* key, long long low, long long high, long long& out) {
  if (!has(key)) return true;
  const Json::Value& v = at(key);
  if (!v.isIntegral() || v.isBool())
    return fail(key, "must be a whole number " + std::to_string(low) + ".." + std::to_string(high));
  const long long n = v.asLargestInt();
  if (n < low || n > high)
    return fail(key, std::to_string(n) + " is not " + std::to_string(low) + ".." +
                         std::to_string(high));
  out = n;
  return true;
}

bool Members::integer(const char* key, long long low, long long high, int& out) {
  // Starts from the current value, so an absent member writes the same number back. The cast below
  // is exact only while low..high lies within int.
  long long n = out;
  if (!integer(key, low, high, n)) return false;
  out = static_cast<int>(n);
  return true;
}

bool Members::number(const char* key, double low, double high, double& out) {
  if (!has(key)) return true;
  const Json::Value& v = at(key);
  if (!v.isNumeric() || v.isBool() || !std::isfinite(v.asDouble()))
    return fail(key, "must be a number");
  const double d = v.asDouble();
  if (d < low || d > high) {
    std::ostringstream range;
    range << d << " is not " << low << ".." << high;
    return fail(key, range.str());
  }
  out = d;
  return true;
}

bool Members::text(const char* key, std::string& out, bool required) {
  if (!has(key)) return required ? fail(key, "missing") : true;
  const Json::Value& v = at(key);
  if (!v.isString() || v.asString().empty()) return fail(key, "must be a non-empty text");
  out = v.asString();
  return true;
}

bool Members::boolean(const char* key, bool& out) {
  if (!has(key)) return true;
  if (!at(key).isBool()) return fail(key, "must be true or false");
  out = at(key).asBool();
  return true;
}

bool Members::word(const char* key, std::initializer_list<const char*> words, std::string& out) {
  if (!has(key)) return true;
  const Json::Value& v = at(key);
  if (v.isString() &&
      std::any_of(words.begin(), words.end(), [&](const char* w) { return v.asString() == w; })) {
    out = v.asString();
    return true;
  }
  std::string list;
  size_t i = 0;
  for (const char* w : words) {
    // Three words a, b and c read "a", "b" or "c": the last is joined by " or ", those between by
    // a comma.
    list += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + std::string("\"") + w + "\"";
    ++i;
  }
  return fail(key, "must be " + list);
}

}  // namespace tools
