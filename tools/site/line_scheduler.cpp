#include "tools/site/line_scheduler.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "device/velmora_data.h"
#include "host/runtime/driver.h"
#include "device/control_codes.h"
#include "tools/site/alarm_tracker.h"
#include "tools/site/control_vocabulary.h"

namespace site {

namespace {

std::string describe(const SPModbus::Request& r) {
  const std::string where = " " + std::to_string(r.address) + " " + std::to_string(r.count);
  switch (r.function) {
    case SPModbus::Function::read_bits: return "read_bits" + where;
    case SPModbus::Function::read_registers: return "read_registers" + where;
    case SPModbus::Function::write_register: return "write_register " + std::to_string(r.address);
    case SPModbus::Function::write_registers: return "write_registers" + where;
    case SPModbus::Function::none: break;
  }
  return "none";
}

// Carries a unit's requests to its own slave id on the shared line, and remembers the last one
// for the events of a broken cycle.
class SlaveLink : public Link {
 public:
  SlaveLink(LineLink& line, int slave) : line_(line), slave_(slave) {}
  LinkOutcome perform(const SPModbus::Request& request, uint8_t* bits,
                      uint16_t* registers) override {
    last_ = describe(request);
    line_.set_slave(slave_);
    return line_.perform(request, bits, registers);
  }
  const std::string& last() const { return last_; }

 private:
  LineLink& line_;
  int slave_;
  std::string last_;
};

// One notice, written at once: the console's lines on the outputs' threads never split it.
void say(std::ostream& out, const std::string& line) { out << line + "\n" << std::flush; }

}  // namespace

struct LineScheduler::Unit {
  UnitConfig config;
  std::unique_ptr<history::UnitHistory> history;
  std::unique_ptr<UnitSink> sink;
  std::unique_ptr<SlaveLink> slave_link;
  std::unique_ptr<StatsLink> stats;
  AlarmTracker alarms;
  UnitDevice made;  // last: the device goes before what it refers to
  SPModbus* device = nullptr;

  long attempted = 0;
  long completed = 0;
  long not_stored = 0;
  int failures_in_row = 0;
  bool online = false;
  bool offline = false;
  bool done = false;  // its cycles run
  Clock::time_point due{};
  Clock::time_point started{};
  DriveResult result;
};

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
    auto unit = std::make_unique<Unit>();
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

SPModbus* LineScheduler::device(const std::string& unit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& u : units_)
    if (u->config.name == unit) return u->device;
  return nullptr;
}

bool LineScheduler::submit(const ControlCommand& command, Done done, std::string& error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      error = "the site is stopping";
      return false;
    }
    // A line carries a command in a tenth of a second or more: a flood would queue minutes of
    // writes ahead of the operator's next one and hold the memory for it.
    if (commands_.size() >= kMaxWaitingCommands) {
      error = "the line of " + command.unit + " already holds " +
              std::to_string(kMaxWaitingCommands) + " commands: try again once they are answered";
      return false;
    }
    commands_.push_back({command, std::move(done)});
  }
  wake_.notify_all();
  return true;
}

bool LineScheduler::change_units(UnitChange change, std::string& error) {
  ChangeRequest request;
  request.change = std::move(change);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_) {
      change_ = &request;
      wake_.notify_all();
      changed_.wait(lock, [&] { return request.done || !running_; });
      if (change_ == &request) change_ = nullptr;
    }
  }
  if (!request.done) apply(request);  // the line's thread has ended: nobody else drives it
  error = request.error;
  return request.ok;
}

void LineScheduler::apply(ChangeRequest& request) {
  UnitChange& change = request.change;
  auto told = [&](UnitEvent::Kind kind, const std::string& unit) {
    UnitEvent e;
    e.kind = kind;
    e.unit = unit;
    e.time = WallClock::now();
    e.site = change.site;
    if (kind == UnitEvent::Kind::unit_removed)
      e.reason = std::find(change.changed.begin(), change.changed.end(), unit) !=
                         change.changed.end()
                     ? "changed"
                     : "removed";
    publish_(std::move(e));
  };
  for (const std::string& name : change.remove) {
    std::unique_ptr<Unit> leaving;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = std::find_if(units_.begin(), units_.end(),
                             [&](const auto& u) { return u->config.name == name; });
      if (it == units_.end()) continue;
      leaving = std::move(*it);
      units_.erase(it);
    }
    // Its history file is free at once: a changed unit may go on writing to the same one.
    leaving->sink->set_history(nullptr);
    leaving->history.reset();
    told(UnitEvent::Kind::unit_removed, name);
    std::lock_guard<std::mutex> lock(mutex_);
    retired_.push_back(std::move(leaving));
  }
  if (change.between) change.between();
  const Clock::time_point now = Clock::now();
  for (const UnitConfig& config : change.add) {
    auto unit = std::make_unique<Unit>();
    unit->config = config;
    std::string error;
    const bool ok = open_history(*unit, error) && setup_unit(*unit, error);
    if (!ok) {
      request.ok = false;
      request.error += (request.error.empty() ? "" : "; ") + config.name + ": " + error;
      continue;
    }
    unit->due = now;
    told(UnitEvent::Kind::unit_added, config.name);
    std::lock_guard<std::mutex> lock(mutex_);
    units_.push_back(std::move(unit));
  }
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
    Pending pending;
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
        pending = std::move(commands_.front());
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
      run_command(pending);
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
  std::deque<Pending> refused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    refused.swap(commands_);
  }
  for (Pending& p : refused) {
    ControlOutcome outcome;
    outcome.reason = "the site stopped before the command was carried";
    if (p.done) p.done(outcome);
  }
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

void LineScheduler::run_command(Pending& pending) {
  const ControlCommand& command = pending.command;
  ControlOutcome outcome;
  auto it = std::find_if(units_.begin(), units_.end(),
                         [&](const auto& u) { return u->config.name == command.unit; });
  if (it == units_.end()) {
    outcome.reason = "no unit " + command.unit + " on " + line_.label;
    if (pending.done) pending.done(outcome);
    return;
  }
  Unit& unit = **it;
  // The unit's own cycle under way ends here: the command takes the device, as it does with
  // one unit; another unit's cycle goes on after the command.
  if (current_ == &unit) end_cycle(unit, unit.sink->handed_over(), kAbandoned);
  // A polling request left over from that cycle is not the command's: carried after it, the rest
  // of the cycle would land a record in the history with no cycle to show for it. The unit's next
  // cycle starts afresh (RefreshStatus).
  if (unit.device->has_request()) unit.device->take_request();

  if (command.needs_cycle) {
    // The document codes answer from the unit's last cycle: one is run first if the unit has
    // none to show.
    const long before = unit.completed;
    run_cycle_now(unit);
    if (unit.completed == before) {
      outcome.cycle_failed = true;
      outcome.link_status = to_string(unit.result.last_status);
      outcome.reason = "the unit did not answer the cycle before the document (" +
                       outcome.link_status + ")";
      if (pending.done) pending.done(outcome);
      return;
    }
  }

  // The document (801) can be large: the output grows to what the device says it needs.
  std::vector<uint8_t> out(command.needs_cycle ? 256 * 1024 : 4096);
  int out_length = 0;
  const int rc = unit.device->DeviceIoControl(
      command.code, command.input.empty() ? nullptr : command.input.data(),
      static_cast<int>(command.input.size()), out.data(), static_cast<int>(out.size()),
      out_length);
  outcome.rc = rc;
  if (rc == 0 && out_length > 0 && out_length <= static_cast<int>(out.size()))
    outcome.output.assign(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(out_length));
  const bool issued = unit.device->has_request();
  DriveResult result;
  if (issued) result = Driver(*unit.device, *unit.stats).run();
  outcome.link_status = to_string(result.last_status);
  int32_t status = -1;
  int status_length = 0;
  unit.device->DeviceIoControl(velmora::code_number(velmora::Code::status), nullptr, 0, &status,
                               sizeof status, status_length);
  outcome.status = status;
  outcome.accepted = issued;
  outcome.answered = issued && result.requests > 0 && result.errors == 0;
  if (is_write_code(command.code)) {
    outcome.confirmed = outcome.answered && status == confirmed_status_of(command.code);
    if (!issued)
      outcome.reason = rc == -1 ? "the plug-in refused the command (it returned -1)"
                                : "the command wrote nothing";
    else if (!outcome.answered)
      outcome.reason = std::string("the unit did not answer the write (") +
                       to_string(result.last_status) + ")";
    else if (!outcome.confirmed)
      outcome.reason = "the unit did not confirm the write: its echo differs from the value written";
  } else {
    outcome.accepted = rc == 0;
    outcome.answered = rc == 0;
    outcome.confirmed = rc == 0;
    if (rc != 0) outcome.reason = "code " + std::to_string(command.code) + " returned " +
                                  std::to_string(rc);
  }
  UnitEvent e;
  e.kind = UnitEvent::Kind::control_result;
  e.unit = unit.config.name;
  e.cycle = unit.attempted;
  e.time = WallClock::now();
  e.command = command.label;
  e.status = status;
  e.confirmed = outcome.confirmed;
  e.reason = outcome.reason;
  publish_(std::move(e));
  publish_link(unit);
  if (pending.done) pending.done(outcome);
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
