#include "tools/mqtt/command_expiry.h"

#include <cstdio>
#include <ctime>
#include <memory>

#include <json/json.h>

namespace mqtt {

namespace {

bool parse_utc(const std::string& text, std::chrono::system_clock::time_point& at) {
  std::tm t{};
  int millis = 0;
  int used = 0;
  char z = 0;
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
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  const time_t seconds = timegm(&t);
  at = std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(millis);
  return true;
}

}  // namespace

bool take_expiry(std::string& payload, std::string& why,
                 std::chrono::system_clock::time_point now) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value v;
  std::string error;
  if (!reader->parse(payload.data(), payload.data() + payload.size(), &v, &error) ||
      !v.isObject() || !v.isMember("expires"))
    return true;
  std::chrono::system_clock::time_point at;
  if (!v["expires"].isString() || !parse_utc(v["expires"].asString(), at)) {
    why = "\"expires\" must be a UTC time such as \"2024-05-01T12:00:00Z\"";
    return false;
  }
  if (now > at) {
    why = "the command expired at " + v["expires"].asString() + " before it arrived";
    return false;
  }
  v.removeMember("expires");
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  payload = Json::writeString(writer, v);
  return true;
}

}  // namespace mqtt
