/*
 * Turns the JSON text of a site file into a SiteConfig, or into a one-line reason that names the
 * offending key. load_site reads the text and passes the file's folder to parse_site, which checks
 * the site's own keys and then runs parse_line on each line, which in turn runs parse_unit on each
 * unit. Relative paths are resolved against that folder on the way down. Slave ids are compared
 * within a line; unit names, ports and history files are compared across the whole site. The first
 * problem ends the parse, and the caller's SiteConfig is replaced after everything has passed.
 */
#include "tools/site/site_file.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "tools/common/files.h"
#include "tools/common/json_text.h"
#include "tools/common/members.h"
#include "tools/common/parse.h"
#include "tools/site/settings_file.h"

namespace site {

namespace {

// The speeds a line may use. The range check in parse_line lets 9601 through; this list is what
// refuses it.
constexpr int kBauds[] = {50,     75,     110,    134,    150,    200,     300,    600,
                          1200,   1800,   2400,   4800,   9600,   19200,   38400,  57600,
                          115200, 230400, 460800, 500000, 576000, 921600,  1000000};

using tools::Members;

// A unit's or the site's name: it becomes a folder, a topic level and a part of a page's address.
bool read_name(Members& m, const char* key, std::string& out, bool required) {
  if (!m.text(key, out, required)) return false;
  if (m.has(key) && !valid_name(out))
    return m.fail(key, "'" + out.substr(0, 80) +
                           "' is not a name: 1..64 of the letters A-Z a-z, digits and _ . -, not . or ..");
  return true;
}

// "snmp": {"agentx": SOCKET, "base_oid": "1.3.6.1..."}; both are checked when the face starts.
bool read_snmp(const Json::Value& key, std::string& error) {
  if (!key.isObject()) {
    error = "snmp: must be an object like {\"agentx\": \"/var/agentx/master\"}";
    return false;
  }
  // The texts are read just to check them and then dropped; parse_site keeps the JSON object
  // itself.
  Members m(key, "snmp", error);
  std::string text;
  return m.only({"agentx", "base_oid"}) && m.text("agentx", text) && m.text("base_oid", text);
}

// "modbus_tcp": {"listen": "ADDR:PORT", "unit_ids": {"UNIT": 1..247}}; the address and the
// unit names are checked when the face starts, against the site's units.
bool read_modbus_tcp(const Json::Value& key, std::string& error) {
  if (!key.isObject()) {
    error = "modbus_tcp: must be an object like {\"listen\": \"127.0.0.1:1502\"}";
    return false;
  }
  Members m(key, "modbus_tcp", error);
  std::string listen;
  if (!m.only({"listen", "unit_ids"}) || !m.text("listen", listen)) return false;
  if (!m.has("unit_ids")) return true;
  const Json::Value& ids = m.at("unit_ids");
  if (!ids.isObject()) return m.fail("unit_ids", "must be an object {\"UNIT\": 1..247, ...}");
  Members each(ids, "modbus_tcp.unit_ids", error);
  // The keys are unit names, so they cannot be listed in advance; each value is checked under its
  // own name, and `id` is discarded.
  for (const std::string& name : ids.getMemberNames()) {
    int id = 0;
    if (!each.integer(name.c_str(), 1, 247, id)) return false;
  }
  return true;
}

// An empty path stays empty, because later code reads that as "not given". With the base
// "/etc/site", "log/a" becomes "/etc/site/log/a", while "/log/a" is kept.
std::string resolve(const std::string& base_dir, const std::string& path) {
  if (path.empty() || path[0] == '/' || base_dir.empty()) return path;
  return base_dir + "/" + path;
}

// Reads which fault to simulate and when. The two must come together: a kind without request
// numbers or a rate is refused, and so is the reverse.
bool parse_faults(Members& m, sim::FaultPlan& faults) {
  std::string kind;
  if (!m.text("fault", kind)) return false;
  if (m.has("fault") && !sim::parse_fault(kind, faults.kind, faults.any_kind))
    return m.fail("fault", "'" + kind.substr(0, 40) +
                               "' is not no-reply, bad-crc, exception, slow, wrong-echo or any");
  if (m.has("fault_at")) {
    Json::Value at = m.at("fault_at");
    // A bare number is wrapped in a list, so 5 and [5] mean the same. `at` is a copy for that
    // reason: it is reassigned here.
    if (!at.isArray()) {
      Json::Value one(Json::arrayValue);
      one.append(at);
      at = one;
    }
    if (at.empty()) return m.fail("fault_at", "must list request numbers counted from 1");
    for (const Json::Value& v : at) {
      // The type is tested before the conversion, since jsoncpp throws when asked for the integer
      // of a string or an object.
      if (!v.isIntegral() || v.isBool() || v.asLargestInt() < 1)
        return m.fail("fault_at", "must list request numbers counted from 1, e.g. [5, 16]");
      faults.at.insert(static_cast<long>(v.asLargestInt()));
    }
  }
  // Read through a long long because the range goes beyond an int. It starts from the plan's own
  // seed, which therefore stays when the key is absent.
  long long seed = faults.seed;
  if (!m.number("fault_rate", 0.0, 1.0, faults.rate) ||
      !m.integer("seed", 0, 4294967295LL, seed) ||
      !m.integer("slow_ms", 0, 600000, faults.slow_ms))
    return false;
  faults.seed = static_cast<uint32_t>(seed);
  const bool kind_given = faults.kind != sim::Fault::none || faults.any_kind;
  // A rate of 0 counts as not given, so "fault": "slow" with "fault_rate": 0 is refused as lacking
  // its when.
  const bool when_given = !faults.at.empty() || faults.rate > 0;
  if (kind_given && !when_given)
    return m.fail("fault", "needs fault_at or fault_rate to say which requests fail");
  if (when_given && !kind_given)
    return m.fail(m.has("fault_at") ? "fault_at" : "fault_rate",
                  "needs fault (no-reply, bad-crc, exception, slow, wrong-echo or any)");
  return true;
}

// Fills one unit from its JSON object. `path` is its place in the file, such as lines[0].units[2],
// and heads the error messages; `simulated` says whether the line may serve the unit from files.
bool parse_unit(const Json::Value& json, const std::string& path, const std::string& base_dir,
                bool simulated, UnitConfig& unit, std::string& error) {
  if (!json.isObject()) {
    error = path + ": must be an object like {\"name\": \"crac-1\", \"slave\": 1}";
    return false;
  }
  Members m(json, path, error);
  if (!m.only({"name", "slave", "data_id", "settings", "interval_s", "history", "record",
               "scenario", "model"}))
    return false;
  // -1 stands for "not given", as 0 is a valid data_id. The value is held back until the settings
  // are read, because they may carry a data_id of their own.
  long long data_id = -1;
  if (!read_name(m, "name", unit.name, true) || !m.integer("slave", 1, 247, unit.slave) ||
      !m.integer("data_id", 0, 4294967295LL, data_id) ||
      !m.number("interval_s", 0.0, 86400.0, unit.interval_s) ||
      !m.text("history", unit.history) || !m.text("record", unit.record) ||
      !m.text("scenario", unit.scenario))
    return false;
  if (!simulated && (m.has("record") || m.has("scenario") || m.has("model")))
    return m.fail(m.has("record") ? "record" : m.has("scenario") ? "scenario" : "model",
                  "only a simulated line (one without \"port\") serves a unit from a file");
  if (m.has("model")) {
    std::string why;
    if (!sim::read_model_params(m.at("model"), unit.model_params, why))
      return m.fail("model", why);
    // An object switches the model on, as does true; false leaves it off. The compact text kept
    // next is what same_unit compares on a reload.
    unit.model = !m.at("model").isBool() || m.at("model").asBool();
    unit.model_text = tools::compact_json(m.at("model"));
  }
  unit.history = resolve(base_dir, unit.history);
  unit.record = resolve(base_dir, unit.record);
  unit.scenario = resolve(base_dir, unit.scenario);

  if (m.has("settings")) {
    const Json::Value& s = m.at("settings");
    // A non-empty string names a settings file, and an object is the settings themselves. An empty
    // string matches neither branch and is refused below.
    if (s.isString() && !s.asString().empty()) {
      unit.settings_file = resolve(base_dir, s.asString());
      UnitSettings loaded;
      std::string why;
      if (!load_settings(unit.settings_file, loaded, why))
        return m.fail("settings", why);
      unit.settings = loaded.json;
      unit.data_id = loaded.data_id;
    } else if (s.isObject()) {
      unit.settings = s;
      // `s` is const, so looking up a missing key yields a null value and inserts nothing. An
      // explicit null is treated as absent too.
      const Json::Value& id = s["data_id"];
      if (!id.isNull()) {
        if (!id.isIntegral() || id.isBool() || id.asLargestInt() < 0 ||
            id.asLargestInt() > 4294967295LL)
          return m.fail("settings", "data_id must be a whole number 0..4294967295");
        unit.data_id = static_cast<uint32_t>(id.asLargestInt());
      }
    } else {
      return m.fail("settings", "must be an object or the name of a settings file");
    }
  }
  // The unit's own data_id wins over the one in its settings.
  if (data_id >= 0) unit.data_id = static_cast<uint32_t>(data_id);
  return true;
}

// Fills one line and its units. Faults are parsed for a real port as well, so a malformed fault
// key is reported as such before the check that refuses these keys there.
bool parse_line(const Json::Value& json, const std::string& path, const std::string& base_dir,
                double probe_s, LineConfig& line, std::string& error) {
  if (!json.isObject()) {
    error = path + ": must be an object like {\"port\": \"/dev/ttyUSB0\", \"units\": [...]}";
    return false;
  }
  Members m(json, path, error);
  if (!m.only({"port", "baud", "parity", "data_bits", "stop_bits", "timeout_ms", "gap_ms",
               "line_timing", "fault", "fault_at", "fault_rate", "seed", "slow_ms", "probe_s",
               "offline_after", "units"}))
    return false;
  SerialSettings& s = line.serial;
  std::string parity;
  // The site's value goes in first and the line's own key overwrites it: with 30 for the site and
  // 5 on the line, the line probes with 5.
  line.probe_s = probe_s;
  if (!m.text("port", s.device) || !m.integer("baud", 50, 4000000, s.baud) ||
      !m.text("parity", parity) || !m.integer("data_bits", 5, 8, s.data_bits) ||
      !m.integer("stop_bits", 1, 2, s.stop_bits) ||
      !m.integer("timeout_ms", 1, 60000, s.timeout_ms) ||
      !m.integer("gap_ms", 0, 60000, s.gap_ms) || !m.boolean("line_timing", line.line_timing) ||
      !m.number("probe_s", 0.0, 86400.0, line.probe_s) ||
      !m.integer("offline_after", 1, 1000, line.offline_after) || !parse_faults(m, line.faults))
    return false;
  if (std::find(std::begin(kBauds), std::end(kBauds), s.baud) == std::end(kBauds))
    return m.fail("baud", std::to_string(s.baud) + " is not a serial speed; use e.g. 9600");
  // The whole text is compared, so "Even" is refused and not cut down to E, and parity[0] is known
  // to exist when it is taken.
  if (m.has("parity")) {
    if (parity != "N" && parity != "E" && parity != "O")
      return m.fail("parity", "'" + parity.substr(0, 20) + "' is not N, E or O");
    s.parity = parity[0];
  }
  // Presence alone is refused: even "line_timing": false is an error on a real port, not a setting
  // silently ignored.
  if (!line.simulated()) {
    for (const char* key : {"line_timing", "fault", "fault_at", "fault_rate", "seed", "slow_ms"})
      if (m.has(key))
        return m.fail(key, "only a simulated line (one without \"port\") takes it");
  }
  if (!m.has("units")) return m.fail("units", "missing: a line needs at least one unit");
  const Json::Value& units = m.at("units");
  if (!units.isArray() || units.empty())
    return m.fail("units", "must be a list of at least one unit");
  // Maps each slave id to the index of the unit that took it, so the message can name both. If
  // units[0] and units[2] both use 3, the error is put on units[2] and points to units[0]. The map
  // is local to the line, so other lines may reuse the id.
  std::map<int, size_t> slaves;
  for (Json::ArrayIndex i = 0; i < units.size(); ++i) {
    const std::string at = m.where("units") + "[" + std::to_string(i) + "]";
    UnitConfig unit;
    if (!parse_unit(units[i], at, base_dir, line.simulated(), unit, error)) return false;
    const auto taken = slaves.emplace(unit.slave, i);
    if (!taken.second) {
      error = at + ".slave: " + std::to_string(unit.slave) + " is already the slave id of " +
              m.where("units") + "[" + std::to_string(taken.first->second) + "] on this line";
      return false;
    }
    line.units.push_back(std::move(unit));
  }
  return true;
}

}  // namespace

size_t SiteConfig::unit_count() const {
  size_t n = 0;
  for (const LineConfig& line : lines) n += line.units.size();
  return n;
}

// Units with a history file of their own are passed over. Since same_unit compares history_dir, a
// newly read configuration needs the same folder set before diff_sites, or the units without a
// file would all look changed.
void SiteConfig::set_history_dir(const std::string& folder) {
  for (LineConfig& line : lines)
    for (UnitConfig& unit : line.units)
      if (unit.history.empty()) unit.history_dir = folder;
}

std::string resolved_path(const std::string& path) {
  // The file itself when it exists (symlinks followed), else its folder's resolved path and its
  // name: a history file is made by its first cycle.
  if (char* real = realpath(path.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  const size_t slash = path.find_last_of('/');
  // For a file not made yet, "a.log" gives the folder "." and "/a.log" gives "/"; "/data/a.log"
  // gives "/data". The name is the part after the last slash.
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (char* real = realpath(dir.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    // The root is replaced by nothing, which gives "/a.log" and not "//a.log"; otherwise one file
    // could have two spellings and pass as two.
    return (out == "/" ? "" : out) + "/" + name;
  }
  // Neither the file nor its folder resolves, so the path is compared as written.
  return path;
}

bool valid_name(const std::string& name) {
  // "." and ".." would name a folder, not a unit, in a history path or a page's address.
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  // The ranges are spelled out, so the answer does not depend on the locale, and the bytes of a
  // non-ASCII letter match none of them.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '-';
  });
}

bool parse_site(const std::string& text, const std::string& base_dir, SiteConfig& out,
                std::string& error) {
  Json::Value root;
  std::string why;
  if (!tools::parse_json(text, root, why, true)) {
    error = "not valid JSON (" + why + ")";
    return false;
  }
  if (!root.isObject()) {
    error = "must hold a JSON object like {\"name\": \"room-a\", \"lines\": [...]}";
    return false;
  }
  // Built apart from `out`, which a failed parse leaves as it was.
  SiteConfig site;
  Members m(root, "", error);
  double probe_s = 30.0;
  // The limit is held in bytes but written in units of 2^20 bytes: 64 in the file becomes
  // 67108864. The largest accepted value, 2^30, becomes 2^50 and still fits a long long.
  long long max_mb = site.history_limits.max_bytes >> 20;
  if (!m.only({"name", "lines", "probe_s", "mqtt", "history_days", "history_max_mb",
               "history_interval_s", "speed", "modbus_tcp", "snmp"}) ||
      !read_name(m, "name", site.name, true) || !m.number("probe_s", 0.0, 86400.0, probe_s) ||
      !m.integer("history_days", 1, 36600, site.history_limits.days) ||
      !m.integer("history_max_mb", 1, 1LL << 30, max_mb) ||
      !m.number("history_interval_s", 0.0, 86400.0, site.history_interval_s))
    return false;
  site.history_limits.max_bytes = max_mb << 20;
  double speed = 1;
  if (!m.number("speed", 0.01, 100000.0, speed)) return false;
  if (m.has("mqtt")) {
    if (!m.at("mqtt").isObject()) return m.fail("mqtt", "must be an object");
    site.mqtt = m.at("mqtt");
  }
  if (m.has("modbus_tcp")) {
    if (!read_modbus_tcp(m.at("modbus_tcp"), error)) return false;
    site.modbus_tcp = m.at("modbus_tcp");
  }
  if (m.has("snmp")) {
    if (!read_snmp(m.at("snmp"), error)) return false;
    site.snmp = m.at("snmp");
  }
  if (!m.has("lines")) return m.fail("lines", "missing: a site needs at least one line");
  const Json::Value& lines = m.at("lines");
  if (!lines.isArray() || lines.empty())
    return m.fail("lines", "must be a list of at least one line");
  // These maps span all lines and remember where each name, port or history file was first used,
  // for the message about the second use.
  std::map<std::string, std::string> names;
  std::map<std::string, size_t> ports;
  std::map<std::string, std::string> histories;  // by resolved path
  int simulated = 0;
  for (Json::ArrayIndex i = 0; i < lines.size(); ++i) {
    const std::string at = "lines[" + std::to_string(i) + "]";
    LineConfig line;
    if (!parse_line(lines[i], at, base_dir, probe_s, line, error)) return false;
    if (line.simulated()) {
      // The number counts simulated lines alone: in the order real, simulated, real, simulated
      // they are 1 and 2. diff_sites pairs lines by this label, so taking out the first one makes
      // the second continue under its number.
      line.label = "simulated line " + std::to_string(++simulated);
    } else {
      // One device under two names (a symlink such as /dev/serial/by-id/...) is still one line.
      const auto taken = ports.emplace(resolved_path(line.serial.device), i);
      if (!taken.second) {
        error = at + ".port: " + line.serial.device + " is already the port of lines[" +
                std::to_string(taken.first->second) + "]";
        return false;
      }
      // The label is the port as written, not the resolved path. Writing the same device under
      // another name therefore makes diff_sites see one line dropped and another one new.
      line.label = line.serial.device;
    }
    for (size_t u = 0; u < line.units.size(); ++u) {
      // Site-wide values are copied into each unit, so that a unit's settings are complete without
      // the site.
      line.units[u].history_limits = site.history_limits;
      line.units[u].history_interval_s = site.history_interval_s;
      line.units[u].speed = speed;
      const std::string unit_at = at + ".units[" + std::to_string(u) + "]";
      const auto taken = names.emplace(line.units[u].name, unit_at);
      if (!taken.second) {
        error = unit_at + ".name: '" + line.units[u].name + "' is already the name of " +
                taken.first->second;
        return false;
      }
      const std::string& history = line.units[u].history;
      // Units without a history file have nothing to share, and two empty paths must not count as
      // a clash.
      if (history.empty()) continue;
      // Two units appending to one file would interleave their records.
      const auto file = histories.emplace(resolved_path(history), unit_at);
      if (!file.second) {
        error = unit_at + ".history: " + history + " is already the history file of " +
                file.first->second;
        return false;
      }
    }
    site.lines.push_back(std::move(line));
  }
  out = std::move(site);
  return true;
}

bool load_site(const std::string& path, SiteConfig& site, std::string& error) {
  // A site file is a few kilobytes; anything far larger is not one. Only a regular file is read,
  // so a FIFO or a device is refused instead of blocking.
  constexpr long long kLimit = 4 << 20;
  std::string text;
  if (!tools::read_small_file(path, "site file", kLimit, text, error)) {
    error += "; check the path given to --site";
    return false;
  }
  // "site.json" gives ".", and "/site.json" gives an empty text that is passed on as "/", since
  // resolve takes an empty base to mean that paths stay as they are.
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string why;
  if (!parse_site(text, dir.empty() ? "/" : dir, site, why)) {
    error = "site file " + path + ": " + why;
    return false;
  }
  // Set after the parse, because parse_site replaces the whole structure and would wipe it.
  site.file = path;
  return true;
}

}  // namespace site
