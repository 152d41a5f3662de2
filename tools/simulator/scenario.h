#pragma once
#include <string>

#include "tools/simulator/unit_image.h"

namespace sim {

// Sets the unit's values from a scenario, JSON text like
//   {"bits": {"7001": 1}, "registers": {"3501": 245}}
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
  std::string record_file;    // a recorded record, or a history file's last record
  std::string scenario_file;  // values set over everything else
};

// Fills the image from its sources. False with a one-line reason (a usage or input error).
bool load_image(const ImageSources& sources, UnitImage& image, std::string& error,
                std::string& note);

}  // namespace sim
