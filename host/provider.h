#pragma once
#include <memory>
#include <vector>

#include "host_api.h"
#include "spmodbus.h"

class HOST_API Provider {
 public:
  Provider();
  virtual ~Provider();
};

class HOST_API OrvSPDeviceProvider : public Provider {
 public:
  OrvSPDeviceProvider();
  ~OrvSPDeviceProvider() override;
  virtual OrvSPDevice* create() const = 0;
};

// The plug-in's entry point as the host looks it up.
using get_providers_fn = std::vector<std::shared_ptr<Provider>> (*)();
