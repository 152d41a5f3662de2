#pragma once
#include <string>

#include "host_api.h"

// One pending alarm event of the host's threshold machinery.
struct HOST_API rule_value {
  int kind = 0;
  std::string id1;
  std::string id2;
  std::string name1;
  std::string name2;
  bool state = false;
  unsigned short seq = 0;
};

// Serial parity as the host's port settings name it.
enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };

// The host's controller; devices of this plug-in never use one.
class HOST_API OrvController {
 public:
  virtual ~OrvController();
};
