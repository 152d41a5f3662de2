#include "tools/metrics/metric_names.h"

#include <cstring>
#include <map>

namespace metrics {

namespace {

struct UnitName {
  const char* unit;    // as the catalog writes it
  const char* suffix;  // the family's unit, base units where Prometheus has one
  double factor;
};

// Base units, as Prometheus's lint asks (energy in joules, not kilowatt-hours); fan speeds stay in
// rpm, as operators read them.
constexpr UnitName kUnits[] = {
    {"degC", "celsius", 1},
    {"K", "kelvin", 1},
    {"%RH", "percent", 1},
    {"%", "percent", 1},
    {"kWh", "joules", 3.6e6},
    {"kW", "watts", 1000},
    {"W", "watts", 1},
    {"A", "amperes", 1},
    {"V", "volts", 1},
    {"Hz", "hertz", 1},
    {"Pa", "pascals", 1},
    {"bar", "pascals", 100000},
    {"h", "seconds", 3600},
    {"s", "seconds", 1},
    {"m3/h", "cubic_meters_per_second", 1.0 / 3600},
    {"g/kg", "grams_per_kilogram", 1},
    {"rpm", "rpm", 1},
    {"steps", "steps", 1},
};

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The quantity of a point id: "indoor.return_air_temp_2" -> "return_air_temperature". Numbers,
// single letters (phase b, supply a) and "avg" tell points of one quantity apart, so they are left
// to the point label; a lone letter would also read as a unit ("b" for bytes).
std::vector<std::string> quantity_words(const char* id) {
  std::string rest = id;
  const size_t dot = rest.rfind('.');
  if (dot != std::string::npos) rest = rest.substr(dot + 1);
  std::vector<std::string> words;
  size_t at = 0;
  while (at <= rest.size()) {
    size_t end = rest.find('_', at);
    if (end == std::string::npos) end = rest.size();
    std::string w = rest.substr(at, end - at);
    at = end + 1;
    std::string clean;
    for (char c : w) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) clean += c;
    }
    if (clean.size() < 2 || all_digits(clean) || clean == "avg") continue;
    if (clean == "temp") clean = "temperature";
    words.push_back(clean);
  }
  return words;
}

}  // namespace

AnalogueFamily analogue_family(const site::SignalInfo& signal) {
  const UnitName* unit = nullptr;
  for (const UnitName& u : kUnits)
    if (std::strcmp(u.unit, signal.unit) == 0) unit = &u;
  std::vector<std::string> words = quantity_words(signal.id);
  // "run_hours" counted in seconds is a run time.
  if (unit != nullptr && std::strcmp(unit->suffix, "seconds") == 0 && !words.empty() &&
      (words.back() == "hours" || words.back() == "seconds"))
    words.back() = "time";
  if (words.empty()) words.push_back("value");
  if (unit != nullptr && words.back() == unit->suffix) words.pop_back();

  AnalogueFamily f;
  std::string quantity;
  for (const std::string& w : words) quantity += (quantity.empty() ? "" : "_") + w;
  std::string spoken = quantity;
  for (char& c : spoken)
    if (c == '_') c = ' ';
  f.name = "velmora_" + quantity;
  if (unit != nullptr) {
    f.name += std::string("_") + unit->suffix;
    f.factor = unit->factor;
    std::string in = unit->suffix;
    for (char& c : in)
      if (c == '_') c = ' ';
    f.help = spoken + " in " + in + ", by point";
  } else {
    f.help = spoken + ", by point";
  }
  if (f.help[0] >= 'a' && f.help[0] <= 'z') f.help[0] = static_cast<char>(f.help[0] - 'a' + 'A');
  return f;
}

const AnalogueFamilies& analogue_families() {
  static const AnalogueFamilies all = [] {
    AnalogueFamilies a;
    std::map<std::string, int> index;
    for (const site::SignalInfo& s : site::signal_catalog()) {
      if (s.kind != site::SignalKind::analogue) {
        a.family_of.push_back(-1);
        a.factor_of.push_back(1);
        continue;
      }
      AnalogueFamily f = analogue_family(s);
      a.factor_of.push_back(f.factor);
      const auto found = index.find(f.name);
      const int signal = static_cast<int>(a.family_of.size());
      if (found != index.end()) {
        a.family_of.push_back(found->second);
        a.members[found->second].push_back(signal);
        continue;
      }
      const int i = static_cast<int>(a.families.size());
      index[f.name] = i;
      a.family_of.push_back(i);
      a.members.push_back({signal});
      a.families.push_back(std::move(f));
    }
    return a;
  }();
  return all;
}

}  // namespace metrics
