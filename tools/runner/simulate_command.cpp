// velmora-host simulate: the simulated unit on a pseudo-terminal, for other Modbus masters; with
// --site FILE, every line of a site file without a port, each on a pseudo-terminal of its own.
#include <sys/stat.h>

#include <iostream>
#include <memory>
#include <vector>

#include "tools/runner/commands.h"
#include "tools/runner/one_unit_site.h"
#include "tools/runner/messages.h"
#include "tools/runner/stop_signal.h"
#include "tools/simulator/line_simulator.h"
#include "tools/site/simulated_line.h"
#include "tools/site/site_file.h"

namespace runner {

namespace {

// The site file gives the lines' framing and every unit's image and faults.
bool site_conflicts(const Options& o, std::string& error) {
  const char* flag = nullptr;
  if (!o.link.empty()) flag = "--link";
  else if (o.baud || o.parity || o.data_bits || o.stop_bits) flag = "--baud, --parity, --data-bits and --stop-bits";
  else if (o.slave) flag = "--slave";
  else if (o.frames) flag = "--frames";
  else if (o.simulator_options) flag = "--scenario, --record, --line-timing and --fault...";
  if (flag == nullptr) return false;
  error = std::string(flag) + " cannot go with simulate --site: the site file gives each line's "
          "framing and each unit's slave id, record, scenario and faults";
  return true;
}

std::string units_of(const site::LineConfig& line) {
  std::string out;
  for (const site::UnitConfig& unit : line.units)
    out += (out.empty() ? "" : ", ") + unit.name + " slave " + std::to_string(unit.slave);
  return out;
}

int run_site_simulate(const Options& o) {
  std::string error;
  if (site_conflicts(o, error)) return fail(2, error);
  site::SiteConfig config;
  if (!site::load_site(o.site, config, error)) return fail(2, error);

  struct Served {
    const site::LineConfig* config;
    std::unique_ptr<site::SimulatedLine> line;
  };
  std::vector<Served> served;
  for (const site::LineConfig& line : config.lines)
    if (line.simulated()) served.push_back({&line, site::make_simulated_line()});
  if (served.empty())
    return fail(2, "site file " + o.site + " has no line without a port: nothing to simulate");
  for (size_t i = 0; i < config.lines.size(); ++i)
    if (!config.lines[i].simulated())
      std::cerr << "velmora-host: lines[" << i << "] has the port " << config.lines[i].serial.device
                << ": not simulated" << std::endl;

  install_stop_handlers();
  for (Served& s : served) {
    int exit_code = 1;
    if (!s.line->start(*s.config, error, exit_code)) return fail(exit_code, s.config->label + ": " + error);
  }
  // "simulated line N" is how poll --site names the same line.
  for (const Served& s : served) {
    const std::string number = s.config->label.substr(s.config->label.rfind(' ') + 1);
    std::cerr << "velmora-host: line " << number << " (" << units_of(*s.config) << ") on "
              << s.line->path() << std::endl;
  }
  std::cerr << "velmora-host: site " << config.name << " served; Ctrl-C stops it" << std::endl;
  while (!stop_requested()) sleep_unless_stopped(3600);
  for (Served& s : served) s.line->stop();
  for (const Served& s : served) {
    std::string counts;
    for (const site::UnitConfig& unit : s.config->units)
      counts += (counts.empty() ? "" : ", ") + unit.name + " " +
                std::to_string(s.line->requests_served(unit.slave));
    std::cerr << "velmora-host: " << s.config->label << " served requests: " << counts << std::endl;
  }
  return 0;
}

// The simulated unit from the options (its faults, then its image from the record and the
// scenario), on a line of its own. False with the reason when the unit or its image cannot be had.
bool prepare_unit(const Options& o, const SerialSettings& line, sim::LineSimulator& simulator,
                  std::string& error, std::string& note) {
  sim::FaultPlan faults = o.faults;
  // A slow reply lands past a master's timeout but inside its wait for a silent line.
  if (!o.slow_ms_given) faults.slow_ms = line.timeout_ms + line.timeout_ms / 2;
  sim::ImageSources sources{o.record, o.scenario};
  sources.model = o.model;
  sources.speed = o.speed;
  return simulator.add(line.slave, faults, error) &&
         sim::load_image(sources, *simulator.image(line.slave), error, note) &&
         simulator.set_model(line.slave, sources, error);
}

}  // namespace

int run_simulate(const Options& o) {
  if (!o.site.empty()) return run_site_simulate(o);
  SerialSettings line;
  std::string error;
  if (!apply_link_flags(o, line, error)) return fail(2, error);
  struct stat st {};
  if (!o.link.empty() && lstat(o.link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
    return fail(2, o.link + " exists and is not a link; pick another --link path");

  // A line of one unit: the same simulator that serves a site's lines.
  sim::LineSimulator simulator;
  std::string note;
  if (!prepare_unit(o, line, simulator, error, note)) return fail(2, error);
  install_stop_handlers();
  if (!simulator.start(sim::LineTiming{line, o.line_timing, o.frames ? &std::cerr : nullptr},
                       o.link, error))
    return fail(1, error);
  std::cerr << "simulate: unit with slave id " << line.slave << " served on " << simulator.path()
            << (o.link.empty() ? "" : " (linked at " + o.link + ")")
            << (note.empty() ? "" : "; " + note) << "; Ctrl-C stops it" << std::endl;
  while (!stop_requested()) sleep_unless_stopped(3600);
  simulator.stop();
  std::cerr << "simulate: served " << simulator.requests_served(line.slave) << " requests"
            << std::endl;
  return 0;
}

}  // namespace runner
