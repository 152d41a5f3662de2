// InitSetting with any settings text the JSON reader accepts, twice (a mode of 3 left from the
// first call makes the second read the threshold table too), then a polling cycle whose alarm
// checks use what was read.
#include <cstdint>
#include <exception>
#include <string>

#include <json/json.h>

#include "fuzz/harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  Json::Value settings;
  try {
    // The host parses the settings; text its reader refuses (it throws past a nesting depth)
    // never reaches the device.
    Json::Reader reader;
    if (!reader.parse(text, text + size, settings, false)) return -1;  // not worth keeping
  } catch (const std::exception&) {
    return -1;
  }

  fuzz::Rig rig;
  rig.device.data_id_ = 0x01020304;
  // No exception may reach the host, whatever the settings hold.
  rig.device.InitSetting(settings);
  rig.device.InitSetting(settings);
  FUZZ_CHECK(rig.device.modbus_settings_ == settings);  // always passed on to the master
  FUZZ_CHECK(rig.device.data_.device_id == 0x01020304u);
  for (const auto& [key, ids] : rig.device.alarm_ids_) {
    size_t separators = 0;
    for (char c : ids) separators += c == ';';
    FUZZ_CHECK(separators >= 3);
  }

  rig.device.RefreshStatus();
  rig.driver.run();
  FUZZ_CHECK(rig.device.cycles_completed() == 1);
  return 0;
}
