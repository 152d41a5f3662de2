/*
 * Turns the engine's values into serialized Sparkplug B messages and builds the topics they go to,
 * keeping no state between calls. Births give metrics their names, datatypes and aliases; data
 * messages carry aliases alone, so a receiver can read them only after the matching birth. One
 * function decides a point's datatype both when it is announced and when its value is stored,
 * which keeps the two in step. The caller supplies slot, seq and time, and must keep a unit's slot
 * the same from its birth through its data.
 */
#include "tools/sparkplug/sparkplug_payloads.h"

#include <cmath>
#include <limits>

#include "tools/site/value_json.h"
#include "tools/sparkplug/sparkplug_b.pb.h"

namespace sparkplug {

namespace {

using Payload = velmora::sparkplug::Payload;
using Metric = Payload::Metric;

// The index of the unit's own metrics after its points: the catalog has fewer than this.
constexpr uint64_t kOwnMetrics = 1000;

// Keys and values are parallel lists matched by index, so each call adds exactly one to both.
void add_property(Payload::PropertySet& set, const char* key, const char* text) {
  set.add_keys(key);
  Payload::PropertyValue* v = set.add_values();
  v->set_type(kString);
  v->set_string_value(text);
}

// A point's value in the one value form of every face: a status point's text, an alarm's flag,
// an analogue number at its own precision; null where there is none.
void set_value(Metric& m, const site::SignalInfo& s, const site::SignalValue& value) {
  const Json::Value v = site::value_json(s, value);
  if (v.isNull()) {
    m.set_is_null(true);
    return;
  }
  // The field filled must be the one the birth's datatype announced, hence the same
  // signal_datatype() call as in device_birth().
  switch (signal_datatype(s)) {
    case kString: m.set_string_value(v.asString()); break;
    case kBoolean: m.set_boolean_value(v.asBool()); break;
    case kDouble: m.set_double_value(v.asDouble()); break;
    // The field is unsigned; a negative count would travel as its two's complement in 64 bits.
    case kInt64: m.set_long_value(static_cast<uint64_t>(v.asInt64())); break;
    default: {
      // Int32 travels as its two's complement in 32 bits; beyond its range it is no reading.
      const double n = v.asDouble();
      if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
        m.set_is_null(true);
        break;
      }
      // The fraction is cut toward zero, then the sign wraps: -5 is sent as 4294967291.
      m.set_int_value(static_cast<uint32_t>(static_cast<int32_t>(n)));
    }
  }
}

// A null `name` makes a data metric: name and datatype are both left out and `type` is ignored.
// Alias 0 means none, which is free for that use because node aliases start at 1 and slots at 1.
// The returned metric belongs to `p`.
Metric* add_metric(Payload& p, const char* name, uint64_t alias, uint32_t type, uint64_t time) {
  Metric* m = p.add_metrics();
  if (name != nullptr) {
    m->set_name(name);
    m->set_datatype(type);
  }
  if (alias != 0) m->set_alias(alias);
  m->set_timestamp(time);
  return m;
}

std::string serialized(const Payload& p) {
  std::string out;
  p.SerializeToString(&out);
  return out;
}

}  // namespace

std::string node_topic(const std::string& group, const char* type, const std::string& node) {
  return std::string(kNamespace) + "/" + group + "/" + type + "/" + node;
}

std::string device_topic(const std::string& group, const char* type, const std::string& node,
                         const std::string& device) {
  return node_topic(group, type, node) + "/" + device;
}

std::string state_topic(const std::string& host) {
  return std::string(kNamespace) + "/STATE/" + host;
}

// A counter is Int64 whatever its divisor, as that test comes first. Otherwise a divisor of 10
// gives a Double and a divisor of 1 an Int32.
uint32_t signal_datatype(const site::SignalInfo& s) {
  switch (s.kind) {
    case site::SignalKind::status: return kString;
    case site::SignalKind::alarm: return kBoolean;
    case site::SignalKind::analogue: break;
  }
  if (s.counter) return kInt64;
  return s.divisor > 1 ? kDouble : kInt32;
}

uint64_t point_alias(int slot, size_t index) {
  return static_cast<uint64_t>(slot) * kSlotAliases + index;
}
// Slot 1 has its points from 1024, this alias at 2024 and the result at 2025; slot 2 begins at
// 2048, so slots never overlap while the catalog stays under 1000 points.
uint64_t online_alias(int slot) { return point_alias(slot, kOwnMetrics); }
uint64_t result_alias(int slot) { return point_alias(slot, kOwnMetrics + 1); }

uint64_t millis(site::WallClock::time_point time) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // A time before the epoch becomes 0, as the unsigned cast would turn it into a huge number.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string node_birth(const NodeState& node, site::WallClock::time_point time, uint64_t seq) {
  const uint64_t t = millis(time);
  Payload p;
  p.set_timestamp(t);
  p.set_seq(seq);
  // bdSeq goes by name without an alias, here and in node_death(): a host pairs a death with its
  // birth by this number, so both must be given the same one.
  add_metric(p, kBdSeq, 0, kInt64, t)->set_long_value(node.bd_seq);
  add_metric(p, kRebirth, kAliasRebirth, kBoolean, t)->set_boolean_value(false);
  add_metric(p, kUnitsOnline, kAliasUnitsOnline, kInt64, t)
      ->set_long_value(static_cast<uint64_t>(node.units_online));
  add_metric(p, kCycles, kAliasCycles, kInt64, t)->set_long_value(static_cast<uint64_t>(node.cycles));
  return serialized(p);
}

// Takes no seq: as the will, it is handed to the broker before the session's numbering begins.
std::string node_death(uint64_t bd_seq, site::WallClock::time_point time) {
  const uint64_t t = millis(time);
  Payload p;
  p.set_timestamp(t);
  add_metric(p, kBdSeq, 0, kInt64, t)->set_long_value(bd_seq);
  return serialized(p);
}

std::string node_data(const NodeState& node, site::WallClock::time_point time, uint64_t seq) {
  const uint64_t t = millis(time);
  Payload p;
  p.set_timestamp(t);
  p.set_seq(seq);
  // Both metrics go out whether or not they changed; deciding when to send is the caller's part.
  add_metric(p, nullptr, kAliasUnitsOnline, kInt64, t)
      ->set_long_value(static_cast<uint64_t>(node.units_online));
  add_metric(p, nullptr, kAliasCycles, kInt64, t)->set_long_value(static_cast<uint64_t>(node.cycles));
  return serialized(p);
}

std::string device_birth(int slot, const std::vector<site::SignalValue>& values,
                         const std::string& result, site::WallClock::time_point time,
                         uint64_t seq) {
  const std::vector<site::SignalInfo>& catalog = site::signal_catalog();
  const uint64_t t = millis(time);
  Payload p;
  p.set_timestamp(t);
  p.set_seq(seq);
  // Stops at the shorter of catalog and values. A point without a value is still announced, as
  // null, so that its alias is known when a value comes.
  for (size_t i = 0; i < catalog.size() && i < values.size(); ++i) {
    const site::SignalInfo& s = catalog[i];
    Metric* m = add_metric(p, s.id, point_alias(slot, i), signal_datatype(s), t);
    Payload::PropertySet* props = m->mutable_properties();
    if (s.unit != nullptr && s.unit[0] != '\0') add_property(*props, "engUnit", s.unit);
    add_property(*props, "label", s.label);
    set_value(*m, s, values[i]);
  }
  add_metric(p, kOnline, online_alias(slot), kBoolean, t)->set_boolean_value(true);
  add_metric(p, kCommandResult, result_alias(slot), kString, t)->set_string_value(result);
  return serialized(p);
}

std::string device_data(int slot, const std::vector<site::SignalValue>& before,
                        const std::vector<site::SignalValue>& now, const std::string* result,
                        site::WallClock::time_point time, uint64_t seq) {
  const std::vector<site::SignalInfo>& catalog = site::signal_catalog();
  const uint64_t t = millis(time);
  Payload p;
  p.set_timestamp(t);
  p.set_seq(seq);
  for (size_t i = 0; i < catalog.size() && i < now.size(); ++i) {
    const site::SignalInfo& s = catalog[i];
    // Compared in the published form, so a raw difference that does not show there sends nothing.
    // A point beyond the end of `before` counts as changed; an empty `before` sends them all.
    if (i < before.size() && site::value_json(s, before[i]) == site::value_json(s, now[i]))
      continue;
    set_value(*add_metric(p, nullptr, point_alias(slot, i), 0, t), s, now[i]);
  }
  if (result != nullptr)
    add_metric(p, nullptr, result_alias(slot), 0, t)->set_string_value(*result);
  // Tested on metrics, since timestamp and seq alone would still serialize to some bytes. No
  // message uses the seq passed in, so the caller must not count it.
  if (p.metrics_size() == 0) return std::string();
  return serialized(p);
}

std::string device_death(site::WallClock::time_point time, uint64_t seq) {
  Payload p;
  p.set_timestamp(millis(time));
  p.set_seq(seq);
  return serialized(p);
}

}  // namespace sparkplug
