#include "tools/simulator/simulator.h"

#include "tools/simulator/scenario.h"

namespace sim {

bool load_image(const ImageSources& sources, UnitImage& image, std::string& error,
                std::string& note) {
  if (!sources.record_file.empty() &&
      !apply_record_file(sources.record_file, image, error, note))
    return false;
  if (!sources.scenario_file.empty() && !apply_scenario_file(sources.scenario_file, image, error))
    return false;
  return true;
}

Simulator::~Simulator() { stop(); }

bool Simulator::start(SlaveOptions options, const std::string& link_path, std::string& error) {
  if (!pty_.open(error)) return false;
  if (!link_path.empty() && !pty_.link_as(link_path, error)) return false;
  slave_ = std::make_unique<UnitSlave>(image_, std::move(options));
  if (!slave_->attach(pty_.master(), error)) return false;
  stop_ = false;
  thread_ = std::thread([this] { slave_->serve(stop_); });
  return true;
}

void Simulator::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace sim
