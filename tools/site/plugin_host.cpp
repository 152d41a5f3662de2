#include "tools/site/plugin_host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "tools/common/files.h"

namespace site {

PluginHost::~PluginHost() {
  providers_.clear();
  if (handle_ != nullptr) dlclose(handle_);
}

bool PluginHost::load(const std::string& path, std::string& error) {
  if (access(path.c_str(), R_OK) != 0) {
    error = "plug-in " + path + " not found; build it (bash scripts/build) or give --plugin PATH";
    return false;
  }
  // A FIFO or a device named as the plug-in would hold dlopen up for good.
  if (!tools::check_file_kind(path, "the plug-in", tools::FileKind::regular, error)) return false;
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    error = "cannot load plug-in " + path + ": " + (why ? why : "unknown error") +
            "; give --plugin the velmora.so built for this machine";
    return false;
  }
  dlerror();
  auto entry = reinterpret_cast<get_providers_fn>(dlsym(handle_, "get_providers"));
  if (entry == nullptr) {
    error = path + " has no get_providers entry; give --plugin a velmora.so";
    return false;
  }
  providers_ = entry();
  return true;
}

std::unique_ptr<OrvSPDevice> PluginHost::create_device(std::string& error) {
  for (const auto& provider : providers_) {
    auto* sp = dynamic_cast<OrvSPDeviceProvider*>(provider.get());
    if (sp == nullptr) continue;
    std::unique_ptr<OrvSPDevice> device(sp->create());
    if (device != nullptr) return device;
  }
  error = "the plug-in's providers created no device; give --plugin a velmora.so";
  return nullptr;
}

std::string default_plugin_path() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.erase(dir.find_last_of('/') + 1);
    const std::string beside = dir + "velmora.so";
    if (access(beside.c_str(), R_OK) == 0) return beside;
  }
  // A build tree's own plug-in first, so that a test never loads an installed one; an installed
  // velmora-host (a package) finds the plug-in in its private library directory.
  if (access(VELMORA_BUILT_PLUGIN, R_OK) != 0 && access(VELMORA_INSTALLED_PLUGIN, R_OK) == 0)
    return VELMORA_INSTALLED_PLUGIN;
  return VELMORA_BUILT_PLUGIN;
}

}  // namespace site
