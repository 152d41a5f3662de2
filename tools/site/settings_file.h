#pragma once
#include <cstdint>
#include <string>

#include <json/json.h>

#include "host/runtime/modbus_link.h"

namespace site {

// A device's settings as the host passes them to InitSetting, and what the runner takes from them:
//   {"appSetting": {"b_mode": 0}, "data_id": 7,
//    "modbus": {"port": "/dev/ttyUSB0", "baud": 9600, "parity": "N", "data_bits": 8,
//               "stop_bits": 1, "slave": 1, "timeout_ms": 1000, "gap_ms": 0}}
// Every member is optional; the whole object goes to the device unchanged.
struct UnitSettings {
  Json::Value json{Json::objectValue};
  uint32_t data_id = 1;
  SerialSettings serial;
};

// Reads the settings file; false with a one-line message that says what to do.
bool load_settings(const std::string& path, UnitSettings& settings, std::string& error);

// A serial speed and parity the line can take; false with a one-line message.
bool check_serial(const SerialSettings& serial, std::string& error);

}  // namespace site
