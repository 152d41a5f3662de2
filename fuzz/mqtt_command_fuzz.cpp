// libFuzzer harness for the command reader of the MQTT intake (tools/mqtt/control_message.cpp):
// whatever a broker delivers, the reader never throws or crashes, says why in one line when it
// refuses, and accepts only what a strict, bounded JSON reading of the same bytes accepts, with
// its expiry honoured and its id the one the payload names.
#include <chrono>
#include <cstdint>
#include <string>

#include "fuzz/harness.h"
#include "tools/common/json_text.h"
#include "tools/mqtt/control_message.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // A fixed moment, so that a saved input replays the same way: 2030-01-01T00:00:00Z.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1893456000));
  site::ControlCommand message;
  std::string error;
  const bool ok = mqtt::parse_control_message(text, "unit", message, error, now);

  Json::Value root;
  std::string json_error;
  const bool json_ok = tools::parse_json_bounded(
      text, tools::JsonBounds{mqtt::kMaxControlMessage, mqtt::kMaxControlDepth}, root, json_error);
  const bool object = json_ok && root.isObject();
  // The id is answered whenever the payload can be read, and only the payload's own.
  if (object && root["id"].isString() && root["id"].asString().size() <= 64)
    FUZZ_CHECK(message.id == root["id"].asString());
  else
    FUZZ_CHECK(message.id.empty());
  FUZZ_CHECK(message.unit == "unit");
  if (!ok) {
    FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos);
    return 0;
  }
  FUZZ_CHECK(object && size <= mqtt::kMaxControlMessage);
  FUZZ_CHECK(text.find('\0') == std::string::npos);
  FUZZ_CHECK(!message.label.empty());
  FUZZ_CHECK(message.code == 100 || message.code == 102 ||
             message.code == 310);
  // The expiry goes with the command to the unit's line, and only when the payload gave one.
  FUZZ_CHECK(message.expires.has_value() == root.isMember("expires"));
  if (message.expires) FUZZ_CHECK(*message.expires >= now);
  if (root.isMember("expires")) {
    // Accepted: a time in its one form, not before `now` (the form sorts as text does).
    const std::string expires = root["expires"].asString();
    FUZZ_CHECK(expires >= "2030-01-01T00:00:00");
    for (size_t i = 0; i < expires.size(); ++i) {
      const char c = expires[i];
      FUZZ_CHECK(c == 'Z' || c == 'T' || c == ':' || c == '-' || c == '.' || (c >= '0' && c <= '9'));
    }
  }
  return 0;
}
