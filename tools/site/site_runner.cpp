#include "tools/site/site_runner.h"

namespace site {

SiteRunner::SiteRunner(SiteConfig config, RunOptions options, std::string plugin_path)
    : config_(std::move(config)), options_(options), plugin_path_(std::move(plugin_path)) {
  if (options_.after_cycle) {
    // The outputs have told the cycle (its summary printed) before the hook looks.
    auto hook = options_.after_cycle;
    options_.after_cycle = [this, hook](long cycle) {
      bus_.wait_idle();
      hook(cycle);
    };
  }
  info_.name = config_.name;
  for (const LineConfig& line : config_.lines)
    for (const UnitConfig& unit : line.units)
      info_.units.push_back({unit.name, line.label, unit.slave, unit.data_id, unit.history});
}

SiteRunner::~SiteRunner() {
  stop();
  for (auto& line : lines_) line->join();
  lines_.clear();
  bus_.stop();
  for (auto& line : simulated_)
    if (line) line->stop();
}

void SiteRunner::add_output(std::shared_ptr<Output> output, size_t capacity) {
  bus_.add(std::move(output), capacity);
}

bool SiteRunner::start(std::string& error) {
  start_exit_code_ = 2;
  if (!plugin_.load(plugin_path_, error)) return false;
  for (const LineConfig& line : config_.lines) {
    std::string port = line.serial.device;
    if (line.simulated()) {
      auto simulated = make_simulated_line();
      if (!simulated->start(line, error, start_exit_code_)) {
        error = line.label + ": " + error;
        return false;
      }
      port = simulated->path();
      simulated_.push_back(std::move(simulated));
    } else {
      simulated_.push_back(nullptr);
    }
    auto scheduler = std::make_unique<LineScheduler>(
        line, port, [this](UnitEvent e) { bus_.publish(std::move(e)); }, options_);
    if (!scheduler->open(plugin_, error, start_exit_code_)) return false;
    lines_.push_back(std::move(scheduler));
  }
  bus_.start();
  for (auto& line : lines_) line->start();
  started_ = true;
  start_exit_code_ = 0;
  return true;
}

void SiteRunner::wait() {
  for (auto& line : lines_) line->join();
  bus_.stop();  // every event handed to the outputs before wait() returns
}

void SiteRunner::stop() {
  for (auto& line : lines_) line->stop();
}

bool SiteRunner::submit(const ControlCommand& command,
                        std::function<void(const ControlOutcome&)> done, std::string& error) {
  for (auto& line : lines_)
    if (line->serves(command.unit)) return line->submit(command, std::move(done), error);
  error = "no unit named '" + command.unit.substr(0, 64) + "' in site " + config_.name;
  return false;
}

bool SiteRunner::history_failed() const {
  for (const auto& line : lines_)
    if (line->history_failed()) return true;
  return false;
}

std::vector<LineScheduler::Tally> SiteRunner::tallies() const {
  std::vector<LineScheduler::Tally> out;
  for (const auto& line : lines_) {
    const auto t = line->tallies();
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

SPModbus* SiteRunner::device(const std::string& unit) const {
  for (const auto& line : lines_)
    if (SPModbus* d = line->device(unit)) return d;
  return nullptr;
}

bool SiteRunner::lines_progressing(std::chrono::steady_clock::duration max_silence) const {
  for (const auto& line : lines_)
    if (!line->progressing(max_silence)) return false;
  return true;
}

SimulatedLine* SiteRunner::simulated_line(size_t index) {
  return index < simulated_.size() ? simulated_[index].get() : nullptr;
}

}  // namespace site
