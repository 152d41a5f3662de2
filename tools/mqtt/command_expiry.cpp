/*
 * Decides whether a command's expiry time still lies ahead. The text is first held against a fixed
 * pattern, then read into numbers and turned into milliseconds since the epoch; the comparison
 * with `now` is made in that unit, and only the result handed back is converted to the clock's
 * own, finer one.
 */
#include "tools/mqtt/command_expiry.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace mqtt {

namespace {

// Milliseconds since the epoch: the clock's own nanoseconds end in the year 2262.
bool parse_utc(const std::string& text, std::chrono::milliseconds& at) {
  std::tm t{};
  int millis = 0;
  int used = 0;
  char z = 0;
  // Digits where the form has digits: the reading below would take " 1" or "+1" as well.
  static const char kForm[] = "dddd-dd-ddTdd:dd:dd.dddZ";
  // The 20-byte form is the same pattern with 'Z' at index 19, where the longer one has its dot.
  // Other lengths may get through the loop, but the branches below refuse them.
  const bool millis_form = text.size() == 24;
  for (size_t i = 0; i < text.size(); ++i) {
    const char want = !millis_form && i == 19 ? 'Z' : kForm[i < 24 ? i : 23];
    const bool ok = want == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == want;
    if (!ok) return false;
  }
  if (text.size() == 20) {
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec, &z, &used) != 7)
      return false;
  } else if (text.size() == 24) {
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%n", &t.tm_year, &t.tm_mon,
                    &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, &millis, &z, &used) != 8)
      return false;
  } else {
    return false;
  }
  if (z != 'Z' || used != static_cast<int>(text.size()) || t.tm_mon < 1 || t.tm_mon > 12 ||
      t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60)
    return false;
  // std::tm counts years from 1900 and months from 0.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  // timegm() reads the fields as UTC, whatever the local zone. A second of 60 carries over:
  // 23:59:60 becomes 00:00:00 of the next day.
  const time_t seconds = timegm(&t);
  if (seconds == static_cast<time_t>(-1) || millis < 0) return false;
  at = std::chrono::seconds(seconds) + std::chrono::milliseconds(millis);
  return true;
}

}  // namespace

bool expiry_allows(const Json::Value& expires, std::chrono::system_clock::time_point now,
                   std::chrono::system_clock::time_point& until, std::string& why) {
  std::chrono::milliseconds at{0};
  if (!expires.isString() || !parse_utc(expires.asString(), at)) {
    why = "\"expires\" must be a UTC time such as \"2024-05-01T12:00:00Z\"";
    return false;
  }
  // `now` is cut to whole milliseconds and equality passes: at 12:00:00.0009 an expiry of
  // 12:00:00.000 is still accepted.
  if (std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) > at) {
    why = "the command expired at " + expires.asString() + " before it arrived";
    return false;
  }
  // The clock's own nanoseconds stop in 2262: a later expiry is as good as never.
  const std::chrono::milliseconds last = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::time_point::max().time_since_epoch());
  until = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::min(at, last)));
  return true;
}

}  // namespace mqtt
