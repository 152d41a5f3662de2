#pragma once
#include "host/provider.h"

// Makes one Velmora device per configured air-conditioning unit.
class VelmoraProvider : public OrvSPDeviceProvider {
 public:
  ~VelmoraProvider() override;
  OrvSPDevice* create() const override;
};

extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers();
