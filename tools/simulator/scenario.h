#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "tools/simulator/unit_image.h"
#include "tools/simulator/unit_model.h"

namespace sim {

// A scenario: points it fixes, and for a unit with a model, faults in time.
struct Scenario {
  std::vector<std::pair<int, uint8_t>> bits;
  std::vector<std::pair<int, uint16_t>> registers;
  std::vector<FaultEvent> events;
};
bool read_scenario_text(const std::string& text, Scenario& out, std::string& error);
bool read_scenario_file(const std::string& path, Scenario& out, std::string& error);

// Sets the unit's values from a scenario, JSON text like
//   {"bits": {"7001": 1}, "registers": {"3501": 245},
//    "events": [{"at_s": 600, "fault": "fan_failure"}, {"at_s": 1200, "repair": "fan_failure"}]}
// (the events only move a unit that runs its model)
// Keys are Modbus addresses the unit serves, bits take 0 or 1, registers 0..65535. Nothing is
// set unless the whole scenario is valid; false with a one-line reason otherwise.
bool apply_scenario_text(const std::string& text, UnitImage& image, std::string& error);
bool apply_scenario_file(const std::string& path, UnitImage& image, std::string& error);

// Sets the unit's values from a recorded record: an 839-byte record or a history file, whose
// last whole record is served. `note` tells which record was taken.
bool apply_record_file(const std::string& path, UnitImage& image, std::string& error,
                       std::string& note);

// What a simulated unit starts with, on top of the values of a running unit.
struct ImageSources {
  ImageSources() = default;
  ImageSources(std::string record, std::string scenario)
      : record_file(std::move(record)), scenario_file(std::move(scenario)) {}
  std::string record_file;    // a recorded record, or a history file's last record
  std::string scenario_file;  // values set over everything else
  // The unit's values follow a model of the room and the unit (unit_model.h), `speed` model
  // seconds per second; the scenario's points still win and its events play in model time.
  bool model = false;
  ModelParams model_params;
  double speed = 1;
};

// The model's settings from a site file's "model": true, or an object of ModelParams' members
// by name ("load_kw", "seed", ...). Nothing is changed unless all are valid.
bool read_model_params(const Json::Value& json, ModelParams& params, std::string& error);

// The model a unit runs (nullptr without one, or with the reason when its scenario is bad).
std::unique_ptr<UnitModel> model_of(const ImageSources& sources, std::string& error);

// Fills the image from its sources. False with a one-line reason (a usage or input error).
bool load_image(const ImageSources& sources, UnitImage& image, std::string& error,
                std::string& note);

}  // namespace sim
