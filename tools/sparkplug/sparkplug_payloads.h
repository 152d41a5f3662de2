#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/site/signal_catalog.h"
#include "tools/site/unit_event.h"

// The Sparkplug B messages the gateway publishes as an edge node, each unit a device. Pure: the
// payloads are built here from the engine's values and serialized; no broker.
//   spBv1.0/{group}/NBIRTH/{node}           bdSeq, Node Control/Rebirth, units online, cycles
//   spBv1.0/{group}/NDEATH/{node}           bdSeq (the will, and said on a clean stop)
//   spBv1.0/{group}/NDATA/{node}            units online and cycles when the count changes
//   spBv1.0/{group}/DBIRTH/{node}/{unit}    every point: its id, alias, datatype, unit, label
//   spBv1.0/{group}/DDATA/{node}/{unit}     the points that changed, by alias
//   spBv1.0/{group}/DDEATH/{node}/{unit}    the unit stopped answering
//   spBv1.0/{group}/NCMD/{node}, DCMD/{node}/{unit}   rebirth requests and writes
//   spBv1.0/STATE/{host}                    the primary host's own state
namespace sparkplug {

constexpr const char* kNamespace = "spBv1.0";

// The datatype codes the gateway's metrics use.
enum DataType : uint32_t {
  kInt32 = 3,
  kInt64 = 4,
  kUInt64 = 8,
  kDouble = 10,
  kBoolean = 11,
  kString = 12,
};

// The node's own metrics.
constexpr const char* kBdSeq = "bdSeq";
constexpr const char* kRebirth = "Node Control/Rebirth";
constexpr const char* kUnitsOnline = "Node Info/Units Online";
constexpr const char* kCycles = "Node Info/Cycles";
// Each unit's metrics beside its points.
constexpr const char* kOnline = "Device Info/Online";
constexpr const char* kCommandResult = "Device Control/Result";

// A node topic ("NBIRTH", ...) and a device topic.
std::string node_topic(const std::string& group, const char* type, const std::string& node);
std::string device_topic(const std::string& group, const char* type, const std::string& node,
                         const std::string& device);
std::string state_topic(const std::string& host);

// What a catalog point is on the wire: a status point's text is a String, an alarm a Boolean,
// an analogue point with decimals a Double, a whole one an Int32 (an energy counter an Int64).
uint32_t signal_datatype(const site::SignalInfo& signal);

// Aliases are unique over the whole node: the node's metrics take 1..3, a unit in slot k (1, 2,
// ... in the order units were first seen) takes k * 1024 plus its point's catalog index, and
// its own metrics the two after the points.
constexpr uint64_t kAliasRebirth = 1;
constexpr uint64_t kAliasUnitsOnline = 2;
constexpr uint64_t kAliasCycles = 3;
constexpr uint64_t kSlotAliases = 1024;
uint64_t point_alias(int slot, size_t index);
uint64_t online_alias(int slot);
uint64_t result_alias(int slot);

struct NodeState {
  uint64_t bd_seq = 0;
  long units_online = 0;
  long cycles = 0;
};

uint64_t millis(site::WallClock::time_point time);

std::string node_birth(const NodeState& node, site::WallClock::time_point time, uint64_t seq);
std::string node_death(uint64_t bd_seq, site::WallClock::time_point time);
std::string node_data(const NodeState& node, site::WallClock::time_point time, uint64_t seq);

// Every point with its name, alias, datatype, properties (engUnit where it has one, label) and
// the value of `values` (catalog order); the unit's online state and its last command's answer.
std::string device_birth(int slot, const std::vector<site::SignalValue>& values,
                         const std::string& result, site::WallClock::time_point time,
                         uint64_t seq);
// The points whose value differs between `before` and `now`, and the command's answer when
// `result` is given, by alias only, stamped with the cycle's time. Empty when nothing changed.
std::string device_data(int slot, const std::vector<site::SignalValue>& before,
                        const std::vector<site::SignalValue>& now, const std::string* result,
                        site::WallClock::time_point time, uint64_t seq);
std::string device_death(site::WallClock::time_point time, uint64_t seq);

}  // namespace sparkplug
