#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "tools/site/control_command.h"

// What a SCADA host may send the edge node, read from untrusted bytes: the size is bounded
// before anything is parsed, and a payload that does not parse is refused with one line.
//   NCMD: Node Control/Rebirth = true asks for new births.
//   DCMD: a write to one of the unit's writable points, by name or alias, read through the one
//         command vocabulary: the return air temperature and humidity set-points (a number or a
//         decimal text, at most one decimal) and the unit's on/off (true or false, or its text).
// And the primary host's STATE: {"online": true|false, "timestamp": N}.
namespace sparkplug {

constexpr size_t kMaxCommandBytes = 4096;
constexpr size_t kMaxStateBytes = 1024;

// True when the payload asks for a rebirth. False with the reason when it cannot be read (too
// large, not a payload); a readable payload that asks for nothing is true with `rebirth` false.
bool read_node_command(const void* data, size_t size, bool& rebirth, std::string& error);

// One write a DCMD asked for: the command for the unit (its unit field left empty), or why it
// was refused (naming the metric).
struct DeviceWrite {
  bool ok = false;
  site::ControlCommand command;
  std::string error;
};
// The writes of a DCMD addressed to the unit in `slot`. False with the reason when the payload
// cannot be read at all.
bool read_device_command(const void* data, size_t size, int slot,
                         std::vector<DeviceWrite>& writes, std::string& error);

struct HostState {
  bool online = false;
  long long timestamp = 0;  // the host's milliseconds; 0 when it gave none
};
bool read_host_state(const void* data, size_t size, HostState& state, std::string& error);

}  // namespace sparkplug
