#include "tools/site/site_runner.h"

#include <algorithm>

namespace site {

namespace {

SiteInfo info_of(const SiteConfig& config) {
  SiteInfo info;
  info.name = config.name;
  for (const LineConfig& line : config.lines)
    for (const UnitConfig& unit : line.units)
      info.units.push_back({unit.name, line.label, unit.slave, unit.data_id, unit.history_path()});
  return info;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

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
  info_ = info_of(config_);
}

SiteRunner::~SiteRunner() {
  stop();
  for (auto& line : lines_)
    if (line) line->join();
  lines_.clear();
  bus_.stop();
  for (auto& line : simulated_)
    if (line) line->stop();
}

void SiteRunner::add_output(std::shared_ptr<Output> output, size_t capacity) {
  bus_.add(std::move(output), capacity);
}

bool SiteRunner::open_line(const LineConfig& line, std::unique_ptr<SimulatedLine>& simulated,
                           std::shared_ptr<LineScheduler>& scheduler, std::string& error) {
  std::string port = line.serial.device;
  if (line.simulated()) {
    simulated = make_simulated_line();
    if (!simulated->start(line, error, start_exit_code_)) {
      error = line.label + ": " + error;
      return false;
    }
    port = simulated->path();
  }
  scheduler = std::make_shared<LineScheduler>(
      line, port, [this](UnitEvent e) { bus_.publish(std::move(e)); }, options_);
  scheduler->set_hold([this](bool on) { on ? bus_.hold() : bus_.release(); });
  return scheduler->open(plugin_, error, start_exit_code_);
}

bool SiteRunner::start(std::string& error) {
  start_exit_code_ = 2;
  if (!plugin_.load(plugin_path_, error)) return false;
  for (const LineConfig& line : config_.lines) {
    std::unique_ptr<SimulatedLine> simulated;
    std::shared_ptr<LineScheduler> scheduler;
    const bool ok = open_line(line, simulated, scheduler, error);
    std::lock_guard<std::mutex> lock(lines_mutex_);
    simulated_.push_back(std::move(simulated));
    if (!ok) return false;
    lines_.push_back(std::move(scheduler));
  }
  bus_.start();
  for (auto& line : lines_) line->start();
  started_ = true;
  start_exit_code_ = 0;
  return true;
}

void SiteRunner::wait() {
  // A reload may stop lines and start others while this waits: it waits for the lines of the
  // site as it is once no reload is under way.
  for (;;) {
    std::vector<std::shared_ptr<LineScheduler>> current;
    long generation = 0;
    {
      std::unique_lock<std::mutex> lock(lines_mutex_);
      lines_changed_.wait(lock, [this] { return !reloading_; });
      generation = generation_;
      for (auto& line : lines_)
        if (line) current.push_back(line);
    }
    for (const auto& line : current) line->join();
    std::lock_guard<std::mutex> lock(lines_mutex_);
    if (!reloading_ && generation == generation_) break;
  }
  bus_.stop();  // every event handed to the outputs before wait() returns
}

void SiteRunner::stop() {
  std::lock_guard<std::mutex> lock(lines_mutex_);
  stopped_ = true;
  for (auto& line : lines_)
    if (line) line->stop();
}

void SiteRunner::tell(UnitEvent::Kind kind, const std::string& unit, const std::string& reason,
                      const std::shared_ptr<const SiteInfo>& site) {
  UnitEvent e;
  e.kind = kind;
  e.unit = unit;
  e.time = WallClock::now();
  e.reason = reason;
  e.site = site;
  bus_.publish(std::move(e));
}

void SiteRunner::retire_line(size_t index, const std::vector<std::string>& changed,
                             const std::shared_ptr<const SiteInfo>& site) {
  LineScheduler* line = lines_[index].get();
  if (line != nullptr) {
    line->stop();
    line->close_line();
  }
  if (simulated_[index]) simulated_[index]->stop();
  if (line != nullptr)
    for (const UnitConfig& u : config_.lines[index].units)
      tell(UnitEvent::Kind::unit_removed, u.name, listed(changed, u.name) ? "changed" : "removed",
           site);
}

bool SiteRunner::reload(SiteConfig next, SiteDiff& diff, std::string& error) {
  std::lock_guard<std::mutex> reloading(reload_mutex_);
  if (!started_) {
    error = "the site has not started";
    diff.refused = true;
    return false;
  }
  diff = diff_sites(config_, next);
  next.name = config_.name;  // topics and page titles stay as the outputs were started with
  next.mqtt = config_.mqtt;

  // Lines on ports the site does not run yet open first, before anything changes: a port that
  // cannot be opened (a wrong or busy adapter) refuses the whole reload, and the site runs on as
  // it was. They start only once the lines that go have been told.
  std::vector<std::unique_ptr<SimulatedLine>> simulated(next.lines.size());
  std::vector<std::shared_ptr<LineScheduler>> lines(next.lines.size());
  for (size_t n = 0; n < next.lines.size(); ++n) {
    if (diff.lines[n].from >= 0) continue;
    std::string e;
    if (open_line(next.lines[n], simulated[n], lines[n], e)) continue;
    // Never started: nothing but this thread holds them.
    lines.clear();
    for (auto& line : simulated)
      if (line) line->stop();
    diff.refused = true;
    error = e;
    return false;
  }

  {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    if (stopped_) {
      error = "the site is stopping";
      diff.refused = true;
      lines.clear();
      for (auto& line : simulated)
        if (line) line->stop();
      return false;
    }
    reloading_ = true;
    ++generation_;
  }
  auto site = std::make_shared<const SiteInfo>(info_of(next));
  std::vector<std::string> faults;

  // Lines that go or restart stop first, so that their ports can be opened again.
  std::vector<bool> retired(config_.lines.size(), false);
  for (size_t i : diff.dropped) retired[i] = true;
  for (const LinePlan& plan : diff.lines)
    if (plan.from >= 0 && plan.restart) retired[static_cast<size_t>(plan.from)] = true;
  for (size_t i = 0; i < retired.size(); ++i)
    if (retired[i]) retire_line(i, diff.changed, site);

  // A line kept runs on; one that a reload before could not restart is started now.
  std::vector<bool> kept(next.lines.size(), false);
  for (size_t n = 0; n < next.lines.size(); ++n) {
    const LinePlan& plan = diff.lines[n];
    kept[n] = plan.from >= 0 && !plan.restart && lines_[static_cast<size_t>(plan.from)] != nullptr;
  }

  // Kept lines: units come and go between two cycles, the others go on.
  for (size_t n = 0; n < next.lines.size(); ++n) {
    const LinePlan& plan = diff.lines[n];
    if (!kept[n] || (plan.remove.empty() && plan.add.empty())) continue;
    const size_t from = static_cast<size_t>(plan.from);
    LineScheduler* line = lines_[from].get();
    LineScheduler::UnitChange change;
    change.remove = plan.remove;
    change.add = plan.add;
    change.changed = diff.changed;
    change.site = site;
    if (SimulatedLine* simulated_line = simulated_[from].get()) {
      const LineConfig& before = config_.lines[from];
      const LineConfig& after = next.lines[n];
      change.between = [&faults, &plan, &before, &after, simulated_line] {
        for (const UnitConfig& u : before.units)
          if (listed(plan.remove, u.name)) simulated_line->remove_unit(u.slave);
        for (const UnitConfig& u : plan.add) {
          std::string e;
          if (!simulated_line->add_unit(after, u, e)) faults.push_back(after.label + ": " + e);
        }
      };
    }
    std::string e;
    if (!line->change_units(std::move(change), e)) faults.push_back(next.lines[n].label + ": " + e);
  }

  // Restarted lines open again on their own ports, now free; then they and the new lines start.
  for (size_t n = 0; n < next.lines.size(); ++n) {
    if (kept[n]) continue;
    if (!lines[n]) {
      std::string e;
      if (!open_line(next.lines[n], simulated[n], lines[n], e)) {
        // The port was the site's a moment ago: its units stay away until the next reload.
        faults.push_back(e + " (its units are stopped)");
        lines[n].reset();
        if (simulated[n]) simulated[n]->stop();
        simulated[n].reset();
        continue;
      }
    }
    for (const UnitConfig& u : next.lines[n].units)
      tell(UnitEvent::Kind::unit_added, u.name, "", site);
    lines[n]->start();
  }

  {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    for (size_t n = 0; n < next.lines.size(); ++n) {
      if (!kept[n]) continue;
      const size_t from = static_cast<size_t>(diff.lines[n].from);
      lines[n] = std::move(lines_[from]);
      simulated[n] = std::move(simulated_[from]);
    }
    // What is left was retired: stopped and joined. The lines go once no wait() holds them; a
    // simulated line goes now, its scheduler no longer reading its port.
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i] && lines_[i]->history_failed()) retired_history_failed_ = true;
      if (simulated_[i]) simulated_[i]->stop();  // already stopped unless its line never started
    }
    lines_ = std::move(lines);
    simulated_ = std::move(simulated);
    config_ = std::move(next);
    info_ = *site;
    reloading_ = false;
    // A stop that came during the reload reaches the lines it started too.
    if (stopped_)
      for (auto& line : lines_)
        if (line) line->stop();
  }
  lines_changed_.notify_all();
  for (const std::string& fault : faults) error += (error.empty() ? "" : "; ") + fault;
  return faults.empty();
}

bool SiteRunner::submit(ControlCommand command, std::string& error) {
  std::lock_guard<std::mutex> lock(lines_mutex_);
  for (auto& line : lines_)
    if (line && line->serves(command.unit)) return line->submit(std::move(command), error);
  error = "no unit named '" + command.unit.substr(0, 64) + "' in site " + info_.name;
  return false;
}

bool SiteRunner::history_failed() const {
  std::lock_guard<std::mutex> lock(lines_mutex_);
  for (const auto& line : lines_)
    if (line && line->history_failed()) return true;
  return retired_history_failed_;
}

std::vector<LineScheduler::Tally> SiteRunner::tallies() const {
  std::lock_guard<std::mutex> lock(lines_mutex_);
  std::vector<LineScheduler::Tally> out;
  for (const auto& line : lines_) {
    if (!line) continue;
    const auto t = line->tallies();
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

std::shared_ptr<SPModbus> SiteRunner::device(const std::string& unit) const {
  std::lock_guard<std::mutex> lock(lines_mutex_);
  for (const auto& line : lines_)
    if (line)
      if (std::shared_ptr<SPModbus> d = line->device(unit)) return d;
  return nullptr;
}

bool SiteRunner::lines_progressing(std::chrono::steady_clock::duration max_silence) const {
  // A reload may replace lines meanwhile.
  std::lock_guard<std::mutex> lock(lines_mutex_);
  for (const auto& line : lines_)
    if (line && !line->progressing(max_silence)) return false;
  return true;
}

SimulatedLine* SiteRunner::simulated_line(size_t index) {
  std::lock_guard<std::mutex> lock(lines_mutex_);
  return index < simulated_.size() ? simulated_[index].get() : nullptr;
}

}  // namespace site
