#include "tools/runner/start_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/common/files.h"
#include "tools/history/day_files.h"
#include "tools/history/history_file.h"
#include "tools/mqtt/mqtt_config.h"
#include "tools/runner/page_checks.h"
#include "tools/runner/site_outputs.h"
#include "tools/runner/site_run.h"
#include "tools/simulator/scenario.h"
#include "tools/simulator/unit_image.h"
#include "tools/site/plugin_host.h"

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
  if (errno != ENOENT) {  // a symbolic link loop, a path through a file, no permission
    faults.push_back(at + ": history file " + path + " cannot be used: " + std::strerror(errno));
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

// The MQTT settings as serve builds them, its journal's place included.
void check_mqtt(const Options& o, const site::SiteConfig& config, std::vector<std::string>& faults) {
  mqtt::MqttConfig mqtt_config;
  bool enabled = false;
  std::string warning, error;
  if (!mqtt::build_mqtt_config(o.mqtt, config.mqtt, config.name, o.allow_control,
                               std::getenv("VELMORA_MQTT_PASSWORD"), mqtt_config, enabled, warning,
                               error)) {
    faults.push_back(mqtt::names_site_key(error) ? mqtt_fault(config, error) : "mqtt: " + error);
    return;
  }
  if (!enabled) return;
  if (mqtt_config.journal_dir.empty()) mqtt_config.journal_dir = o.history_dir;
  if (!mqtt::check_journal_place(mqtt_config, config.name, error)) faults.push_back("mqtt: " + error);
}

}  // namespace

bool check_serial_port(const std::string& at, const std::string& device, std::string& error) {
  struct stat st {};
  if (stat(device.c_str(), &st) != 0) {
    error = errno == ENOENT ? at + ": " + device + " does not exist; is the adapter plugged in? "
                                                   "(ls /dev/serial/by-id/)"
                            : at + ": " + device + " cannot be used: " + std::strerror(errno);
    return false;
  }
  if (!S_ISCHR(st.st_mode)) {
    error = at + ": " + device + " is not a serial device";
    return false;
  }
  // O_NONBLOCK: a modem line without carrier must not hold the check up.
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = at + ": cannot open " + device + ": " + std::strerror(errno);
    return false;
  }
  termios tio {};
  const bool terminal = tcgetattr(fd, &tio) == 0;
  ::close(fd);
  if (!terminal) {
    error = at + ": " + device + " is not a serial line (a character device that is no terminal)";
    return false;
  }
  return true;
}

std::vector<std::string> site_faults(const Options& o, const site::SiteConfig& config) {
  std::vector<std::string> faults;

  site::PluginHost plugin;
  std::string error;
  // A FIFO given as the plug-in would hold dlopen up; a missing one is the loader's to say.
  if (!tools::check_file_kind(plugin_path(o), "the plug-in", tools::FileKind::regular, error, true) ||
      !plugin.load(plugin_path(o), error))
    faults.push_back(error);

  for (size_t l = 0; l < config.lines.size(); ++l) {
    const site::LineConfig& line = config.lines[l];
    // The one-unit flags name the port themselves.
    const std::string at = o.site.empty() ? std::string("--port") : "lines[" + std::to_string(l) + "]";
    if (!line.simulated() &&
        !check_serial_port(o.site.empty() ? at : at + ".port", line.serial.device, error))
      faults.push_back(error);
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
  check_mqtt(o, config, faults);
  return faults;
}

std::vector<std::string> serve_faults(const Options& o, const site::SiteConfig& config) {
  std::vector<std::string> faults = site_faults(o, config);
  for (std::string& fault : page_faults(o)) faults.push_back(std::move(fault));
  // The log of the plug-in's own lines is appended to: a FIFO nobody reads would hold the start.
  std::string error;
  if (!o.log.empty() &&
      !tools::check_file_kind(o.log, "the log", tools::FileKind::regular, error, true))
    faults.push_back(error);
  return faults;
}

}  // namespace runner
