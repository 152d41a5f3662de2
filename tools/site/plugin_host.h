#pragma once
#include <memory>
#include <string>
#include <vector>

#include "host/provider.h"

namespace site {

// The plug-in as a host holds it: loaded with dlopen, entered through get_providers, one device
// created by the provider. The device is destroyed before the library is unloaded.
class PluginHost {
 public:
  PluginHost() = default;
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  bool load(const std::string& path, std::string& error);
  // Creates the device; owned here.
  OrvSPDevice* create(std::string& error);
  // Another device, owned by the caller, who destroys it before this host (one per unit).
  std::unique_ptr<OrvSPDevice> create_device(std::string& error);

 private:
  void* handle_ = nullptr;
  std::vector<std::shared_ptr<Provider>> providers_;
  std::unique_ptr<OrvSPDevice> device_;
};

// The plug-in next to the runner's own binary, else the one this build made.
std::string default_plugin_path();

}  // namespace site
