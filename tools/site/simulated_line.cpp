// A site's simulated line is the simulator's line: one pseudo-terminal and one thread, however
// many units it serves.
#include "tools/site/simulated_line.h"

#include "tools/simulator/line_simulator.h"

namespace site {

namespace {

// The units' faults not in step: each unit's seed follows its place on the line.
sim::FaultPlan faults_of(const LineConfig& line, const UnitConfig& unit) {
  // The plan is copied, so line.faults stays as it is and the seed moves in the copy alone. With a
  // line seed of 7, the first unit gets 7 and the third gets 9.
  sim::FaultPlan faults = line.faults;
  uint32_t index = 0;
  for (const UnitConfig& u : line.units) {
    if (u.name == unit.name) break;
    ++index;
  }
  faults.seed = line.faults.seed + index;
  return faults;
}

class SimulatorLine : public SimulatedLine {
 public:
  bool start(const LineConfig& line, std::string& error, int& exit_code) override {
    // Set ahead of each stage, so that an early return already carries the right code: 2 while
    // images load, 1 once the line itself is opened.
    exit_code = 2;
    for (const UnitConfig& u : line.units) {
      const sim::FaultPlan faults = faults_of(line, u);
      std::string note;
      // add() must come first: image() gives nullptr for a slave the line does not have, and its
      // result is dereferenced here. The first failure skips the steps after it.
      if (!line_.add(u.slave, faults, error) ||
          !sim::load_image(u.image_sources(), *line_.image(u.slave), error, note) ||
          !line_.set_model(u.slave, u.image_sources(), error)) {
        error = u.name + ": " + error;
        return false;
      }
    }
    exit_code = 1;
    return line_.start(sim::LineTiming{line.serial, line.line_timing, nullptr}, "", error);
  }
  void stop() override { line_.stop(); }
  bool add_unit(const LineConfig& line, const UnitConfig& u, std::string& error) override {
    // `line` must already contain `u`, since the unit's place in line.units sets its seed.
    if (line_.add_served({u.slave, u.image_sources(), faults_of(line, u)}, error)) return true;
    error = u.name + ": " + error;
    return false;
  }
  void remove_unit(int slave) override { line_.remove_served(slave); }
  const std::string& path() const override { return line_.path(); }
  sim::UnitImage* image(int slave) override { return line_.image(slave); }
  void set_silent(int slave, bool silent) override { line_.set_silent(slave, silent); }
  long requests_served(int slave) const override { return line_.requests_served(slave); }

 private:
  sim::LineSimulator line_;
};

}  // namespace

std::unique_ptr<SimulatedLine> make_simulated_line() { return std::make_unique<SimulatorLine>(); }

}  // namespace site
