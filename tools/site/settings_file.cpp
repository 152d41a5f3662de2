/*
 * Turns a unit's JSON settings file into a UnitSettings, checking each member it uses on the way.
 * load_settings reads and parses the text, then goes through data_id and the modbus object. The
 * whole numbers pass through integer_member, and speed and parity end in check_serial. Everything
 * is gathered in a local copy that starts from the defaults, so the caller's settings change only
 * when the whole file is good.
 */
#include "tools/site/settings_file.h"

#include <algorithm>
#include <memory>

#include "tools/common/files.h"
#include "tools/common/parse.h"

namespace site {

namespace {

// Speeds that the serial driver (and libmodbus) can set.
constexpr int kBauds[] = {50,     75,     110,    134,    150,    200,     300,    600,
                          1200,   1800,   2400,   4800,   9600,   19200,   38400,  57600,
                          115200, 230400, 460800, 500000, 576000, 921600,  1000000};

// A missing member and an explicit null both leave `out` as it was, so the default stands; on a
// refused value `out` is untouched too.
bool integer_member(const Json::Value& object, const char* key, long long low, long long high,
                    int& out, std::string& error) {
  const Json::Value& v = object[key];
  if (v.isNull()) return true;
  long long n = 0;
  if (!tools::json_whole_number(v, low, high, n)) {
    error = std::string("modbus.") + key + " must be a whole number " + std::to_string(low) +
            ".." + std::to_string(high);
    return false;
  }
  out = static_cast<int>(n);
  return true;
}

}  // namespace

// Only speed and parity are looked at here; the other serial fields are range-checked in
// load_settings.
bool check_serial(const SerialSettings& s, std::string& error) {
  if (std::find(std::begin(kBauds), std::end(kBauds), s.baud) == std::end(kBauds)) {
    error = "baud " + std::to_string(s.baud) + " is not a serial speed; use e.g. 9600 or 19200";
    return false;
  }
  if (s.parity != 'N' && s.parity != 'E' && s.parity != 'O') {
    error = "parity must be N, E or O";
    return false;
  }
  return true;
}

bool load_settings(const std::string& path, UnitSettings& settings, std::string& error) {
  std::string body;
  if (!tools::read_small_file(path, "settings file", tools::kMaxJsonFileBytes, body, error))
    return false;
  Json::Value root;
  std::string parse_error;
  if (!tools::parse_json(body, root, parse_error)) {
    error = "settings file " + path + " is not valid JSON (" + parse_error +
            "); fix it at that line and column";
    return false;
  }
  if (!root.isObject()) {
    error = "settings file " + path + " must hold a JSON object, e.g. {\"appSetting\": {\"b_mode\": 1}}";
    return false;
  }
  UnitSettings out;
  // The whole object is kept, members unknown here included, since the device gets it unchanged.
  out.json = root;
  const Json::Value& id = out.json.get("data_id", Json::Value());
  if (!id.isNull()) {
    // Wider than int, because 4294967295 would not fit in one.
    long long n = 0;
    if (!tools::json_whole_number(id, 0, 0xFFFFFFFFLL, n)) {
      error = "settings file " + path + ": data_id must be a whole number 0..4294967295";
      return false;
    }
    out.data_id = static_cast<uint32_t>(n);
  }
  const Json::Value link = out.json.get("modbus", Json::Value());
  if (!link.isNull() && !link.isObject()) {
    error = "settings file " + path +
            ": modbus must be an object like {\"port\": \"/dev/ttyUSB0\", \"baud\": 9600}";
    return false;
  }
  if (link.isObject()) {
    std::string what;
    SerialSettings& s = out.serial;
    const Json::Value& port = link["port"];
    const Json::Value& parity = link["parity"];
    // Empty for an absent parity, but also for one that is no text, such as 5; the isNull test
    // below tells the two apart.
    const std::string p = parity.isString() ? parity.asString() : "";
    if (!port.isNull() && !port.isString()) {
      what = "modbus.port must be a text, e.g. \"/dev/ttyUSB0\"";
    } else if (!parity.isNull() && p != "N" && p != "E" && p != "O") {
      what = "modbus.parity must be \"N\", \"E\" or \"O\"";
    } else if (integer_member(link, "baud", 50, 4000000, s.baud, what) &&
               integer_member(link, "data_bits", 5, 8, s.data_bits, what) &&
               integer_member(link, "stop_bits", 1, 2, s.stop_bits, what) &&
               integer_member(link, "slave", 1, 247, s.slave, what) &&
               integer_member(link, "timeout_ms", 1, 60000, s.timeout_ms, what) &&
               integer_member(link, "gap_ms", 0, 60000, s.gap_ms, what)) {
      if (port.isString()) s.device = port.asString();
      if (!p.empty()) s.parity = p[0];
      check_serial(s, what);
    }
    if (!what.empty()) {
      error = "settings file " + path + ": " + what;
      return false;
    }
  }
  settings = out;
  return true;
}

}  // namespace site
