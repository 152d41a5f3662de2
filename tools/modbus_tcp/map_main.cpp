// velmora-modbus-map: prints the Modbus TCP register map (docs/modbus-tcp-map.csv is its output).
#include <iostream>

#include "tools/modbus_tcp/register_map.h"

int main() {
  std::cout << modbus_tcp::map_csv();
  return std::cout.flush() ? 0 : 1;
}
