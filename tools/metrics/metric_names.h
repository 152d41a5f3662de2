#pragma once
#include <string>
#include <vector>

#include "tools/site/signal_catalog.h"

// The metric family of each analogue signal: named by its quantity with its unit in base units
// (velmora_return_air_temperature_celsius), so that one family holds every point of one quantity
// and unit, told apart by the point label (the catalog's id).
namespace metrics {

struct AnalogueFamily {
  std::string name;    // velmora_<quantity>[_<unit>]
  std::string help;
  double factor = 1;   // the catalog's value times this is the value in the family's unit
};

// The family of one analogue signal.
AnalogueFamily analogue_family(const site::SignalInfo& signal);

// Every analogue family of the catalog, each once, and for each catalog index the index of its
// family in that list (-1 for signals that are not analogue). Worked out once.
struct AnalogueFamilies {
  std::vector<AnalogueFamily> families;
  std::vector<int> family_of;
  std::vector<double> factor_of;  // each signal's own factor (bar and Pa share a family)
  std::vector<std::vector<int>> members;  // by family: its signals' catalog indices
};
const AnalogueFamilies& analogue_families();

}  // namespace metrics
