/*
 * Hands the host a provider through which it creates Velmora devices.
 */
#include "plugin/velmora_provider.h"

#include "device/velmora.h"

VelmoraProvider::~VelmoraProvider() = default;

// Each call allocates a new device and returns it as a raw pointer; nothing here keeps or deletes
// it.
OrvSPDevice* VelmoraProvider::create() const { return new Velmora(); }

std::vector<std::shared_ptr<Provider>> get_providers() {
  std::vector<std::shared_ptr<Provider>> providers;
  providers.push_back(std::make_shared<VelmoraProvider>());
  return providers;
}
