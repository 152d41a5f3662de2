/*
 * Turns the bytes of host messages into typed requests and sends nothing itself. Node and device
 * commands share one bounded Protobuf parse, while the host state is bounded and parsed as JSON.
 * For a device command each metric is resolved to a catalog point, checked against the three
 * writable ids, and its value converted into a control command. An unreadable message fails as a
 * whole with a reason; a bad write inside a readable one is refused on its own.
 */
#include "tools/sparkplug/sparkplug_commands.h"

#include <cmath>
#include <cstdio>

#include <json/json.h>

#include "tools/common/parse.h"
#include "tools/site/control_request.h"
#include "tools/site/set_point.h"
#include "tools/site/signal_catalog.h"
#include "tools/sparkplug/sparkplug_b.pb.h"
#include "tools/sparkplug/sparkplug_payloads.h"

namespace sparkplug {

namespace {

using Payload = velmora::sparkplug::Payload;
using Metric = Payload::Metric;

// The unit's writable points by their stable ids.
constexpr const char* kReturnTemp = "unit.return_air_temp_setpoint";
constexpr const char* kReturnHumidity = "unit.return_air_humidity_setpoint";
constexpr const char* kPower = "unit.power_command";

bool parse_payload(const void* data, size_t size, Payload& p, std::string& error) {
  // Checked before parsing, so an oversized payload costs no decoding and the cast to int below
  // stays within kMaxCommandBytes.
  if (size > kMaxCommandBytes) {
    error = std::to_string(size) + " bytes, over the bound of " +
            std::to_string(kMaxCommandBytes);
    return false;
  }
  if (!p.ParseFromArray(data, static_cast<int>(size))) {
    error = "not a Sparkplug B payload";
    return false;
  }
  return true;
}

// A set-point as the vocabulary reads it: a number whose shortest text has at most one decimal,
// or such a text.
bool set_point_of(const Metric& m, uint16_t& tenths) {
  char text[48];
  // The value field that is set picks the reading; the metric's declared datatype is not
  // consulted. A metric without a value falls to the default and is refused.
  switch (m.value_case()) {
    case Metric::kDoubleValue: return site::set_point_from_json(Json::Value(m.double_value()), tenths);
    case Metric::kFloatValue:
      // A float's own shortest text: 24.1f is 24.1, not 24.10000038.
      std::snprintf(text, sizeof text, "%.7g", static_cast<double>(m.float_value()));
      return site::set_point_from_text(text, tenths);
    case Metric::kIntValue: return site::set_point_from_json(Json::Value(Json::UInt(m.int_value())), tenths);
    case Metric::kLongValue:
      return site::set_point_from_json(Json::Value(Json::UInt64(m.long_value())), tenths);
    case Metric::kStringValue: return site::set_point_from_text(m.string_value(), tenths);
    default: return false;
  }
}

bool power_of(const Metric& m, bool& on) {
  switch (m.value_case()) {
    case Metric::kBooleanValue: on = m.boolean_value(); return true;
    case Metric::kIntValue:
      // 0 is off and 1 is on; 2 is refused rather than taken as true.
      if (m.int_value() > 1) return false;
      on = m.int_value() == 1;
      return true;
    case Metric::kLongValue:
      if (m.long_value() > 1) return false;
      on = m.long_value() == 1;
      return true;
    case Metric::kStringValue: {
      const std::string& t = m.string_value();
      // The match is exact: "on" in lower case is refused.
      if (t == "On" || t == "开机") on = true;
      else if (t == "Off" || t == "关机") on = false;
      else return false;
      return true;
    }
    default: return false;
  }
}

// The point a metric names, by its name or its alias in this unit's slot; -1 for none.
int point_of(const Metric& m, int slot) {
  // A name, when present, decides alone: an unknown one gives -1 even if the alias would fit.
  if (m.has_name()) {
    // By its stable id only: the document's names are not metric names.
    const int i = site::find_signal(m.name());
    return i >= 0 && site::signal_catalog()[static_cast<size_t>(i)].id == m.name() ? i : -1;
  }
  if (!m.has_alias()) return -1;
  const uint64_t first = point_alias(slot, 0);
  // The lower bound is tested first because the unsigned subtraction would wrap below it. With a
  // block starting at 1000, alias 1007 is catalog index 7 and alias 999 is refused.
  if (m.alias() < first || m.alias() - first >= site::signal_catalog().size()) return -1;
  return static_cast<int>(m.alias() - first);
}

// A refusal returns early with ok still false and error filled; ok turns true only once a command
// has been built.
DeviceWrite write_of(const Metric& m, int slot) {
  DeviceWrite w;
  const int index = point_of(m, slot);
  const std::string named = m.has_name() ? site::quoted_part(m.name(), 64)
                                         : "alias " + std::to_string(m.alias());
  if (index < 0) {
    w.error = "no point " + named + " in this unit";
    return w;
  }
  const std::string id = site::signal_catalog()[static_cast<size_t>(index)].id;
  if (id == kReturnTemp || id == kReturnHumidity) {
    uint16_t tenths = 0;
    if (!set_point_of(m, tenths)) {
      w.error = id + " " + site::kSetPointForm;
      return w;
    }
    w.command = site::set_point_request(
        id == kReturnTemp ? site::SetPoint::return_temp : site::SetPoint::return_humidity, tenths);
  } else if (id == kPower) {
    bool on = false;
    if (!power_of(m, on)) {
      w.error = id + " takes true or false";
      return w;
    }
    w.command = site::switch_request(on);
  } else {
    w.error = id + " cannot be written (writable: " + kReturnTemp + ", " + kReturnHumidity +
              ", " + kPower + ")";
    return w;
  }
  w.ok = true;
  return w;
}

}  // namespace

bool read_node_command(const void* data, size_t size, bool& rebirth, std::string& error) {
  rebirth = false;
  Payload p;
  if (!parse_payload(data, size, p, error)) return false;
  for (const Metric& m : p.metrics()) {
    const bool named = m.has_name() ? m.name() == kRebirth : m.alias() == kAliasRebirth;
    // Only a boolean true counts: an integer 1 does not ask for a rebirth. One match among several
    // metrics is enough, and a later false does not take it back.
    if (named && m.value_case() == Metric::kBooleanValue && m.boolean_value()) rebirth = true;
  }
  return true;
}

bool read_device_command(const void* data, size_t size, int slot,
                         std::vector<DeviceWrite>& writes, std::string& error) {
  writes.clear();
  Payload p;
  if (!parse_payload(data, size, p, error)) return false;
  // A handful of writes is a command; more is not what a person asked for at once.
  constexpr int kMaxWrites = 8;
  // Refused as a whole before a metric is read: eight metrics pass, nine yield no writes at all.
  if (p.metrics_size() > kMaxWrites) {
    error = std::to_string(p.metrics_size()) + " writes at once, over the bound of " +
            std::to_string(kMaxWrites);
    return false;
  }
  // One result per metric in payload order, refusals included, so returning true does not mean
  // that a write was accepted.
  for (const Metric& m : p.metrics()) writes.push_back(write_of(m, slot));
  return true;
}

bool read_host_state(const void* data, size_t size, HostState& state, std::string& error) {
  if (size > kMaxStateBytes) {
    error = std::to_string(size) + " bytes, over the bound of " + std::to_string(kMaxStateBytes);
    return false;
  }
  Json::Value v;
  if (!tools::parse_json(std::string(static_cast<const char*>(data), size), v, error)) return false;
  // The object test comes first because JsonCpp's lookup by key is not meant for an array or a
  // number.
  if (!v.isObject() || !v["online"].isBool()) {
    error = "no \"online\": true or false";
    return false;
  }
  state.online = v["online"].asBool();
  long long ts = 0;
  // A timestamp that is turned down becomes 0 and the state still counts. Up to 2^53 a double
  // holds whole numbers exactly.
  state.timestamp = tools::json_whole_number(v["timestamp"], 0, (1LL << 53), ts) ? ts : 0;
  return true;
}

}  // namespace sparkplug
