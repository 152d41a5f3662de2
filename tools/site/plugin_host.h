#pragma once
#include <memory>
#include <string>
#include <vector>

#include "host/provider.h"

namespace site {

// The plug-in as a host holds it: loaded with dlopen, entered through get_providers, a device per
// unit created by the provider. Every device is destroyed before the library is unloaded.
class PluginHost {
 public:
  PluginHost() = default;
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  bool load(const std::string& path, std::string& error);
  // A unit's device, owned by the caller, who destroys it before this host.
  std::unique_ptr<OrvSPDevice> create_device(std::string& error);

 private:
  void* handle_ = nullptr;
  std::vector<std::shared_ptr<Provider>> providers_;
};

// The plug-in next to the runner's own binary, else the one this build made.
std::string default_plugin_path();

}  // namespace site
