// velmora-host check --site FILE: the site file and everything it names, checked without polling,
// as the service does before it starts and before it reloads. One line per fault, exit 2.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tools/history/day_files.h"
#include "tools/history/history_file.h"
#include "tools/mqtt/mqtt_config.h"
#include "tools/runner/commands.h"
#include "tools/runner/messages.h"
#include "tools/runner/site_outputs.h"
#include "tools/runner/site_run.h"
#include "tools/simulator/scenario.h"
#include "tools/simulator/unit_image.h"
#include "tools/site/plugin_host.h"
#include "tools/web/request.h"

namespace runner {

namespace {

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A history file the unit can append to: an existing one whole, else a folder it can write in.
void check_history(const std::string& at, const std::string& path, std::vector<std::string>& faults) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    history::Reader reader;
    std::string error;
    if (!reader.open(path, error, "history file"))
      faults.push_back(at + ": " + error);
    else if (reader.torn_bytes() != 0)
      faults.push_back(at + ": history file " + path + " ends in a torn record");
    else if (access(path.c_str(), W_OK) != 0)
      faults.push_back(at + ": history file " + path + " cannot be written");
    return;
  }
  const std::string dir = folder_of(path);
  if (access(dir.c_str(), W_OK | X_OK) != 0)
    faults.push_back(at + ": the folder " + dir + " of history file " + path +
                     " does not exist or cannot be written");
}

// A unit's folder of day files: one it can write in, or one it can make.
void check_history_folder(const std::string& at, const std::string& folder,
                          std::vector<std::string>& faults) {
  std::string path = folder;
  while (!history::is_folder(path)) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
      faults.push_back(at + ": " + path + " is in the way of history folder " + folder);
      return;
    }
    const std::string up = folder_of(path);
    if (up == path) break;
    path = up;
  }
  if (access(path.c_str(), W_OK | X_OK) != 0)
    faults.push_back(at + ": history folder " + folder + " cannot be written (" + path + ")");
}

}  // namespace

std::vector<std::string> site_faults(const Options& o, const site::SiteConfig& config) {
  std::vector<std::string> faults;

  site::PluginHost plugin;
  std::string error;
  if (!plugin.load(plugin_path(o), error)) faults.push_back(error);

  for (size_t l = 0; l < config.lines.size(); ++l) {
    const site::LineConfig& line = config.lines[l];
    const std::string at = "lines[" + std::to_string(l) + "]";
    if (!line.simulated()) {
      struct stat st {};
      if (stat(line.serial.device.c_str(), &st) != 0)
        faults.push_back(at + ".port: " + line.serial.device + " does not exist; is the adapter "
                                                               "plugged in? (ls /dev/serial/by-id/)");
      else if (!S_ISCHR(st.st_mode))
        faults.push_back(at + ".port: " + line.serial.device + " is not a serial device");
    }
    for (size_t u = 0; u < line.units.size(); ++u) {
      const site::UnitConfig& unit = line.units[u];
      const std::string unit_at = at + ".units[" + std::to_string(u) + "]";
      if (line.simulated()) {
        // The image the simulated unit would be served from.
        sim::UnitImage image;
        std::string note;
        if (!sim::load_image({unit.record, unit.scenario}, image, error, note))
          faults.push_back(unit_at + ": " + error);
      }
      if (!unit.history.empty()) check_history(unit_at + ".history", unit.history, faults);
      else if (!unit.history_dir.empty())
        check_history_folder(unit_at, unit.history_path(), faults);
    }
  }

  mqtt::MqttConfig mqtt_config;
  bool enabled = false;
  std::string warning;
  if (!mqtt::build_mqtt_config(o.mqtt, config.mqtt, config.name, o.allow_control,
                               std::getenv("VELMORA_MQTT_PASSWORD"), mqtt_config, enabled, warning,
                               error))
    faults.push_back("mqtt: " + error);

  if (!o.listen.empty()) {
    std::string host;
    int port = 0;
    if (!web::parse_listen(o.listen, host, port, error)) faults.push_back("--listen: " + error);
  }
  return faults;
}

int run_check(const Options& o) {
  site::SiteConfig config;
  if (const int rc = load_site_config(o, config)) return rc;  // the file itself: one line
  const std::vector<std::string> faults = site_faults(o, config);
  for (const std::string& fault : faults) std::cerr << "velmora-host: " + fault + "\n";
  std::cerr << std::flush;
  if (!faults.empty()) return 2;
  std::cerr << "velmora-host: site " + config.name + " (" + o.site + "): " +
                   std::to_string(config.lines.size()) + " line" +
                   (config.lines.size() == 1 ? "" : "s") + ", " +
                   std::to_string(config.unit_count()) + " unit" +
                   (config.unit_count() == 1 ? "" : "s") + ", nothing to mend\n"
            << std::flush;
  return 0;
}

}  // namespace runner
