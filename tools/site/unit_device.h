#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "host/runtime/sink.h"
#include "host/spmodbus.h"
#include "tools/site/plugin_host.h"

namespace site {

// One unit's device as a host sets it up: created by the plug-in's provider, its sink attached,
// its data_id set, then Init and InitSetting with the unit's settings.
struct UnitDevice {
  std::unique_ptr<OrvSPDevice> owner;  // destroyed before the plug-in is unloaded
  SPModbus* device = nullptr;

  // False with a one-line reason when the plug-in gives no Modbus device.
  bool create(PluginHost& plugin, HostSink& sink, uint32_t data_id, const Json::Value& settings,
              std::string& error);
};

// Code 801's document, fetched into a buffer kept from one call to the next.
class DocumentReader {
 public:
  // False when the device refused (no document built yet, or an error).
  bool fetch(SPModbus& device, std::string& text);

 private:
  std::vector<char> buffer_;
};

}  // namespace site
