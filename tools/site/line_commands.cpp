// The commands on a line: queued from any thread, carried by the line's thread between two
// requests, each answered once. Every reason an outcome gives is written here.
#include <algorithm>

#include "device/control_codes.h"
#include "tools/site/line_unit.h"

namespace site {

bool LineScheduler::submit(ControlCommand command, std::string& error) {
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
    commands_.push_back(std::move(command));
  }
  wake_.notify_all();
  return true;
}

void LineScheduler::refuse_queued() {
  std::deque<ControlCommand> refused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refused.swap(commands_);
  }
  for (ControlCommand& command : refused) {
    ControlOutcome outcome;
    outcome.reason = kStoppedBefore;
    if (command.done) command.done(outcome);
  }
}

void LineScheduler::run_command(ControlCommand& command) {
  ControlOutcome outcome;
  auto it = std::find_if(units_.begin(), units_.end(),
                         [&](const auto& u) { return u->config.name == command.unit; });
  if (it == units_.end()) {
    outcome.reason = "no unit " + command.unit + " on " + line_.label;
  } else if (command.expires && WallClock::now() > *command.expires) {
    // Waited behind the line's other work past the time its sender gave it: not carried.
    outcome.reason = "the command expired before the unit's line could carry it";
  } else {
    outcome = carry(**it, command);
  }
  if (command.done) command.done(outcome);
}

ControlOutcome LineScheduler::carry(Unit& unit, const ControlCommand& command) {
  ControlOutcome outcome;
  // The unit's own cycle under way ends here: the command takes the device, as it does with
  // one unit; another unit's cycle goes on after the command.
  if (current_ == &unit) end_cycle(unit, unit.sink->handed_over(), kAbandoned);
  // A polling request left over from that cycle is not the command's: carried after it, the rest
  // of the cycle would land a record in the history with no cycle to show for it. The unit's next
  // cycle starts afresh (RefreshStatus).
  if (unit.device->has_request()) unit.device->take_request();

  if (command.reads_document) {
    // The document codes answer from the unit's last cycle: one is run first if the unit has
    // none to show.
    const long before = unit.completed;
    run_cycle_now(unit);
    if (unit.completed == before) {
      outcome.cycle_failed = true;
      outcome.link_status = to_string(unit.result.last_status);
      outcome.reason = "the unit did not answer the cycle before the document (" +
                       outcome.link_status + ")";
      return outcome;
    }
  }

  // The document (801) can be large: the output grows to what the device says it needs.
  std::vector<uint8_t> out(command.reads_document ? 256 * 1024 : 4096);
  int out_length = 0;
  const int rc = unit.device->DeviceIoControl(
      command.code, command.input.empty() ? nullptr : command.input.data(),
      static_cast<int>(command.input.size()), out.data(), static_cast<int>(out.size()),
      out_length);
  outcome.carried = true;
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
  if (command.writes) {
    outcome.accepted = issued;
    outcome.answered = issued && result.requests > 0 && result.errors == 0;
    outcome.confirmed = outcome.answered && status == command.confirmed_status;
    if (!issued)
      outcome.reason = rc == -1 ? "the plug-in refused the command (it returned -1)"
                                : "the command wrote nothing";
    else if (!outcome.answered)
      outcome.reason = std::string("the unit did not answer the write (") +
                       to_string(result.last_status) + ")";
    else if (!outcome.confirmed)
      outcome.reason = "the unit did not confirm the write: its echo differs from the value written";
  } else {
    // The document itself is what code 801 answers with: without it nothing was answered.
    const bool no_document = command.code == velmora::code_number(velmora::Code::document_text) &&
                             outcome.output.empty();
    outcome.accepted = rc == 0;
    outcome.answered = rc == 0;
    outcome.confirmed = rc == 0 && !no_document;
    if (!outcome.confirmed)
      outcome.reason = "code " + std::to_string(command.code) + " returned " + std::to_string(rc) +
                       (no_document ? " and no document" : "");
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
  return outcome;
}

}  // namespace site
