// A line's loop: the units' cycles in turn as each falls due, the commands between two requests
// (line_commands.cpp), units coming and going between two cycles (line_units.cpp).
#include "tools/site/line_scheduler.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "device/velmora_data.h"
#include "tools/site/line_unit.h"

namespace site {

namespace {

std::string describe(SPModbus::Function function, int address, int count) {
  const std::string where = " " + std::to_string(address) + " " + std::to_string(count);
  switch (function) {
    case SPModbus::Function::read_bits: return "read_bits" + where;
    case SPModbus::Function::read_registers: return "read_registers" + where;
    case SPModbus::Function::write_register: return "write_register " + std::to_string(address);
    case SPModbus::Function::write_registers: return "write_registers" + where;
    case SPModbus::Function::none: break;
  }
  return "none";
}

// Holds a line's events for one hand-off from take() to release() or its end.
class Held {
 public:
  explicit Held(const std::function<void(bool)>& hold) : hold_(hold) {}
  ~Held() { release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  void take() {
    if (taken_ || !hold_) return;
    hold_(true);
    taken_ = true;
  }
  void release() {
    if (!taken_) return;
    taken_ = false;
    hold_(false);
  }

 private:
  const std::function<void(bool)>& hold_;
  bool taken_ = false;
};

// One notice, written at once: the console's lines on the outputs' threads never split it.
void say(std::ostream& out, const std::string& line) { out << line + "\n" << std::flush; }

}  // namespace

LinkOutcome SlaveLink::perform(const SPModbus::Request& request, uint8_t* bits,
                               uint16_t* registers) {
  sent_ = true;
  function_ = request.function;
  address_ = request.address;
  count_ = request.count;
  line_.set_slave(slave_);
  return line_.perform(request, bits, registers);
}

std::string SlaveLink::last() const {
  return sent_ ? describe(function_, address_, count_) : std::string();
}

LineScheduler::LineScheduler(const LineConfig& line, std::string port, Publish publish,
                             RunOptions options)
    : line_(line), port_(std::move(port)), publish_(std::move(publish)), options_(options) {}

LineScheduler::~LineScheduler() {
  stop();
  join();
  units_.clear();  // the devices, before the line they were driven on
}

bool LineScheduler::open(PluginHost& plugin, std::string& error, int& exit_code) {
  plugin_ = &plugin;
  exit_code = 2;
  for (const UnitConfig& config : line_.units) {
    auto unit = std::make_shared<Unit>();
    unit->config = config;
    if (!open_history(*unit, error)) {
      error = config.name + ": " + error;
      return false;
    }
    units_.push_back(std::move(unit));
  }
  SerialSettings serial = line_.serial;
  serial.device = port_;
  serial.slave = line_.units.front().slave;
  LinkContext context;
  context.stop = &stop_;
  context.frames = options_.frames ? &std::cerr : nullptr;
  context.notices = &std::cerr;
  link_ = options_.links ? options_.links(serial, context) : modbus_line_link(serial, context);
  exit_code = 1;
  if (link_ == nullptr || !link_->open(error)) {
    error = line_.label + ": " + (link_ == nullptr ? std::string("no link") : error);
    return false;
  }
  exit_code = 2;
  for (auto& unit : units_)
    if (!setup_unit(*unit, error)) return false;
  return true;
}

bool LineScheduler::open_history(Unit& unit, std::string& error) {
  const UnitConfig& config = unit.config;
  if (config.history.empty() && config.history_dir.empty()) return true;
  unit.history = std::make_unique<history::UnitHistory>();
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(WallClock::now().time_since_epoch());
  const bool opened =
      !config.history.empty()
          ? unit.history->open_file(config.history, error)
          : unit.history->open_days(config.history_dir, config.name, config.history_limits,
                                    now.count(), error);
  if (opened) unit.history->set_interval(config.history_interval_s);
  return opened;
}

bool LineScheduler::setup_unit(Unit& unit, std::string& error) {
  unit.sink = std::make_unique<UnitSink>(unit.config.name, publish_);
  unit.sink->set_history(unit.history.get());
  unit.sink->set_trace(options_.trace, options_.name_units);
  unit.slave_link = std::make_unique<SlaveLink>(*link_, unit.config.slave);
  unit.stats = std::make_unique<StatsLink>(*unit.slave_link);
  if (!unit.made.create(*plugin_, *unit.sink, unit.config.data_id, unit.config.settings, error))
    return false;
  unit.device = unit.made.device;
  return true;
}

void LineScheduler::start() {
  const Clock::time_point now = Clock::now();
  for (auto& unit : units_) unit->due = now;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
  }
  beat();
  beating_ = true;
  thread_ = std::thread([this] { run(); });
}

void LineScheduler::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_ = true;
  wake_.notify_all();
}

void LineScheduler::join() {
  // A reload and the site's wait() may both join a line.
  std::lock_guard<std::mutex> lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

void LineScheduler::close_line() {
  join();
  link_.reset();  // nothing drives the units' links any more
}

bool LineScheduler::serves(const std::string& unit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(units_.begin(), units_.end(),
                     [&](const auto& u) { return u->config.name == unit; });
}

std::shared_ptr<SPModbus> LineScheduler::device(const std::string& unit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& u : units_)
    if (u->config.name == unit) return std::shared_ptr<SPModbus>(u, u->device);
  return nullptr;
}

std::vector<LineScheduler::Tally> LineScheduler::tallies() const {
  std::vector<Tally> out;
  for (const auto& unit : units_)
    out.push_back({unit->config.name, unit->completed, unit->attempted, unit->not_stored});
  return out;
}

void LineScheduler::beat() { heartbeat_ = Clock::now().time_since_epoch().count(); }

bool LineScheduler::progressing(Clock::duration max_silence) const {
  if (!beating_) return true;
  const Clock::time_point last{Clock::duration(heartbeat_.load())};
  return Clock::now() - last <= max_silence;
}

bool LineScheduler::all_done() const {
  if (!options_.poll) return false;  // carrying commands until stopped
  return std::all_of(units_.begin(), units_.end(), [](const auto& u) { return u->done; });
}

LineScheduler::Unit* LineScheduler::next_due(Clock::time_point& when) {
  Unit* best = nullptr;
  for (auto& unit : units_) {
    if (unit->done) continue;
    if (best == nullptr || unit->due < best->due) best = unit.get();
  }
  if (best != nullptr) when = best->due;
  return best;
}

void LineScheduler::run() {
  for (;;) {
    beat();
    ControlCommand command;
    bool have_command = false;
    ChangeRequest* change = nullptr;
    // Commands go first, but a steady stream of them still lets a cycle through now and then:
    // the units are watched while someone keeps writing.
    Clock::time_point due_at{};
    const bool cycle_waiting =
        commands_in_row_ >= kCommandsBetweenCycles &&
        (current_ != nullptr || (options_.poll && next_due(due_at) != nullptr && due_at <= Clock::now()));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      // Units come and go between cycles only.
      if (change_ != nullptr && current_ == nullptr) {
        change = change_;
        change_ = nullptr;
      } else if (!commands_.empty() && !cycle_waiting) {
        command = std::move(commands_.front());
        commands_.pop_front();
        have_command = true;
      }
    }
    if (change != nullptr) {
      apply(*change);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        change->done = true;
      }
      changed_.notify_all();
      continue;
    }
    if (have_command) {
      ++commands_in_row_;
      run_command(command);
      continue;
    }
    if (current_ != nullptr) {
      step_cycle(*current_);
      continue;
    }
    if (all_done()) break;
    Clock::time_point when{};
    Unit* due = options_.poll ? next_due(when) : nullptr;
    if (due != nullptr && when <= Clock::now()) {
      begin_cycle(*due);
      continue;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // At least once a second, so that a line waiting a long probe period still beats.
    const auto wake_at = std::min(due != nullptr ? when : Clock::time_point::max(),
                                  Clock::now() + std::chrono::seconds(1));
    wake_.wait_until(lock, wake_at,
                     [this] { return stopping_ || !commands_.empty() || change_ != nullptr; });
  }
  if (current_ != nullptr) end_cycle(*current_, current_->sink->handed_over(), "stopped");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  refuse_queued();
  for (auto& unit : units_) publish_link(*unit);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  changed_.notify_all();
  beating_ = false;
}

void LineScheduler::begin_cycle(Unit& unit) {
  current_ = &unit;
  ++unit.attempted;
  unit.started = Clock::now();
  unit.result = DriveResult{};
  unit.sink->begin_cycle(unit.attempted);
  // Start to start: the next cycle is due an interval (or a probe period) after this one began.
  const double period = unit.offline ? line_.probe_s : unit.config.interval_s;
  unit.due = unit.started + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(period));
  unit.device->RefreshStatus();
}

void LineScheduler::step_cycle(Unit& unit) {
  beat();  // a command's cycle steps outside the loop
  int payload = 1;
  Driver driver(*unit.device, *unit.stats);
  if (!driver.step(unit.result, payload)) {
    end_cycle(unit, unit.sink->handed_over(), "the device issued no further request");
    return;
  }
  if (unit.result.last_status != LinkStatus::ok) {
    end_cycle(unit, false, to_string(unit.result.last_status));
    return;
  }
  // A cycle whose record has been handed over (and is in the history) ends here as completed,
  // before a command or a stop could come between it and its end.
  if (payload == 0 || (unit.sink->handed_over() && !unit.device->has_request()))
    end_cycle(unit, unit.sink->handed_over(), "the device ended the cycle");
}

void LineScheduler::end_cycle(Unit& unit, bool completed, const std::string& reason) {
  current_ = nullptr;
  // A completed cycle's events (online, alarms, the cycle, the link table) reach each output in
  // one hand-off. A broken cycle's go at once: the offline notice below follows them.
  Held held(hold_);
  std::ostream& notices = options_.notices != nullptr ? *options_.notices : std::cerr;
  UnitEvent e;
  e.unit = unit.config.name;
  e.cycle = unit.attempted;
  e.time = WallClock::now();
  e.requests = unit.result.requests;
  e.errors = unit.result.errors;
  e.seconds = std::chrono::duration<double>(Clock::now() - unit.started).count();
  // A record the history could not take is counted, and the cycle is still the unit's: polled
  // and published as any other (a full disk stops the history, never the watching).
  if (completed && unit.sink->record_not_stored()) ++unit.not_stored;
  const std::string& why = reason;
  const bool counts_against = why != "stopped" && why != kAbandoned;
  if (why != kAbandoned) commands_in_row_ = 0;
  if (completed) {
    held.take();
    ++unit.completed;
    unit.failures_in_row = 0;
    if (unit.offline)
      say(notices, "velmora-host: unit " + unit.config.name + " is online again");
    if (unit.offline || !unit.online) {
      UnitEvent online = e;
      online.kind = UnitEvent::Kind::online;
      publish_(std::move(online));
    }
    unit.online = true;
    unit.offline = false;
    e.kind = UnitEvent::Kind::cycle_completed;
    e.record = unit.sink->record();
    const bool whole = e.record && e.record->size() == static_cast<size_t>(velmora::kRecordSize);
    if (options_.values && whole)
      e.values = std::make_shared<const std::vector<SignalValue>>(decode_record(e.record->data()));
    if (whole) {
      // The alarm transitions go before the cycle that brought them; never dropped.
      std::vector<UnitEvent> transitions;
      e.active_alarms = unit.alarms.update(e.record->data(), e, transitions);
      for (UnitEvent& t : transitions) publish_(std::move(t));
    } else {
      e.active_alarms = unit.alarms.standing();
    }
    auto document = std::make_shared<std::string>();
    if (options_.documents && documents_.fetch(*unit.device, *document))
      e.document = std::move(document);
    publish_(std::move(e));
  } else {
    e.kind = UnitEvent::Kind::cycle_broken;
    e.request = unit.slave_link->last();
    e.reason = why;
    publish_(std::move(e));
    if (counts_against && ++unit.failures_in_row >= line_.offline_after && !unit.offline) {
      unit.offline = true;
      unit.online = false;
      char period[32];
      std::snprintf(period, sizeof period, "%g", line_.probe_s);
      say(notices, "velmora-host: unit " + unit.config.name + " (slave " +
                       std::to_string(unit.config.slave) + " on " + line_.label + ") is offline after " +
                       std::to_string(unit.failures_in_row) + " failed cycles; tried once every " +
                       period + " s");
      UnitEvent offline;
      offline.kind = UnitEvent::Kind::offline;
      offline.unit = unit.config.name;
      offline.cycle = unit.attempted;
      offline.time = WallClock::now();
      offline.reason = why;
      publish_(std::move(offline));
      // The next try waits a probe period from this cycle's start.
      unit.due = unit.started + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(line_.probe_s));
    }
  }
  publish_link(unit);
  held.release();
  if (unit.history) {
    // A quiet spell may follow a cycle that broke off: its unit's last records go to disk now.
    std::string ignored;  // a disk that fails says so at the next record
    unit.history->sync(!completed, ignored);
  }
  publish_history_change(unit);
  if (options_.cycles != 0 && unit.attempted >= options_.cycles) unit.done = true;
  if (options_.after_cycle) options_.after_cycle(unit.attempted);
}

void LineScheduler::publish_history_change(Unit& unit) {
  const UnitSink::HistoryChange change = unit.sink->take_history_change();
  if (change == UnitSink::HistoryChange::none) return;
  UnitEvent e;
  e.unit = unit.config.name;
  e.cycle = unit.attempted;
  e.time = WallClock::now();
  if (change == UnitSink::HistoryChange::failed) {
    e.kind = UnitEvent::Kind::history_failed;
    e.reason = unit.sink->history_error();
    history_failed_ = true;
  } else {
    e.kind = UnitEvent::Kind::history_resumed;
  }
  publish_(std::move(e));
}

void LineScheduler::run_cycle_now(Unit& unit) {
  begin_cycle(unit);
  while (current_ == &unit) step_cycle(unit);
}

void LineScheduler::publish_link(Unit& unit) {
  auto table = std::make_shared<std::vector<BlockStats>>(unit.stats->rows());
  UnitEvent e;
  e.kind = UnitEvent::Kind::link_stats;
  e.unit = unit.config.name;
  e.cycle = unit.attempted;
  e.time = WallClock::now();
  e.link = std::move(table);
  publish_(std::move(e));
}

}  // namespace site
