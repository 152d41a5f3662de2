#include "tools/runner/one_unit_site.h"

#include <limits>

#include "tools/site/settings_file.h"

namespace runner {

bool apply_link_flags(const Options& o, SerialSettings& s, std::string& error) {
  if (!o.port.empty()) s.device = o.port;
  if (o.baud) s.baud = *o.baud;
  if (o.parity) s.parity = *o.parity;
  if (o.data_bits) s.data_bits = *o.data_bits;
  if (o.stop_bits) s.stop_bits = *o.stop_bits;
  if (o.slave) s.slave = *o.slave;
  if (o.timeout_ms) s.timeout_ms = *o.timeout_ms;
  if (o.gap_ms) s.gap_ms = *o.gap_ms;
  return site::check_serial(s, error);
}

bool site_from_options(const Options& o, site::SiteConfig& site, std::string& error) {
  site::SiteConfig out;
  out.name = "velmora";
  site::LineConfig line;
  site::UnitConfig unit;
  unit.name = "unit";
  if (!o.settings.empty()) {
    site::UnitSettings loaded;
    if (!site::load_settings(o.settings, loaded, error)) return false;
    line.serial = loaded.serial;
    unit.settings = loaded.json;
    unit.settings_file = o.settings;
    unit.data_id = loaded.data_id;
  }
  if (!apply_link_flags(o, line.serial, error)) return false;
  unit.slave = line.serial.slave;
  unit.interval_s = o.interval;
  unit.history = o.history;
  if (line.simulated()) {
    unit.record = o.record;
    unit.scenario = o.scenario;
    unit.model = o.model;
    unit.speed = o.speed;
    line.line_timing = o.line_timing;
    line.faults = o.faults;
    // A slow reply lands past the runner's timeout but inside its wait for a silent line, so only
    // the cycle of the faulted request breaks.
    if (!o.slow_ms_given) line.faults.slow_ms = line.serial.timeout_ms + line.serial.timeout_ms / 2;
    line.label = "simulated line 1";
  } else {
    if (o.simulator_options) {
      error = "the settings name the port " + line.serial.device +
              ": --scenario, --record, --line-timing and --fault... only apply to the built-in "
              "unit simulator";
      return false;
    }
    line.label = line.serial.device;
  }
  // The one unit is polled at its interval whatever it answers, as a person watching it expects:
  // never set aside as offline.
  line.offline_after = std::numeric_limits<int>::max();
  line.units.push_back(std::move(unit));
  out.lines.push_back(std::move(line));
  site = std::move(out);
  return true;
}

}  // namespace runner
