#pragma once
#include <cstdint>
#include <mutex>

#include "device/velmora_data.h"

struct _modbus_mapping_t;

namespace sim {

// What the simulated unit holds: its coils and holding registers over the unit's address space
// (coils 7001-7096, 8101-8200, 8501-8532, 8601-8632; registers 3501-3518, 7001-7120, 8101-8138,
// 8501-8512, 8601-8632, 8801-8864). It starts as a unit that is switched on and cooling.
// The storage is a libmodbus mapping, so that the slave answers straight from it.
class UnitImage {
 public:
  UnitImage();
  ~UnitImage();
  UnitImage(const UnitImage&) = delete;
  UnitImage& operator=(const UnitImage&) = delete;

  // True when every point of the range is one the unit serves.
  static bool serves(velmora::BlockKind kind, int first, int count);

  // Reads and writes of served points; writes outside the address space return false. A bit
  // is on for any non-zero value and reads back as 1.
  uint8_t bit(int address) const;
  uint16_t reg(int address) const;
  bool set_bit(int address, uint8_t value);
  bool set_reg(int address, uint16_t value);

  // Takes every block of an 839-byte record as the unit's values.
  void load_record(const uint8_t* record);

  // The unit's own reaction to a register write it has accepted: 3510 switches it on or off.
  void after_register_write(int first, int count);
  // The status points that follow the unit's on/off state.
  void show_running(bool on);

  _modbus_mapping_t* mapping() { return map_; }

  // Held by whoever reads or changes the image while the slave serves it.
  mutable std::mutex mutex;

 private:
  void set_running_values();
  _modbus_mapping_t* map_;
};

}  // namespace sim
