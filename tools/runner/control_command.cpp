// velmora-host control: one command through DeviceIoControl on the unit's line, its write carried
// to the unit, and the status word read back; one unit given by flags, or a unit of a site file.
#include <future>
#include <iostream>
#include <memory>

#include "device/control_codes.h"
#include "tools/console/console_output.h"
#include "tools/console/whole_lines.h"
#include "tools/runner/commands.h"
#include "tools/runner/messages.h"
#include "tools/runner/site_outputs.h"
#include "tools/runner/site_run.h"
#include "tools/site/control_vocabulary.h"

namespace runner {

int run_control(const Options& o) {
  const bool one_unit = o.site.empty();
  if (!one_unit && o.unit.empty())
    return fail(2, "control --site needs --unit NAME: the unit of the site file to command");
  site::ControlCommand command;
  std::string error;
  if (!site::parse_control(o.args, command, error)) return fail(2, error);
  site::SiteConfig config;
  if (const int rc = load_site_config(o, config)) return rc;
  command.unit = one_unit ? config.lines.front().units.front().name : o.unit;
  const std::string unit = command.unit;
  if (!one_unit) {
    bool known = false;
    for (const auto& line : config.lines)
      for (const auto& u : line.units) known = known || u.name == unit;
    if (!known) return fail(2, "site file " + o.site + " has no unit named '" + unit + "'");
  }

  console::WholeLinesOn whole_out(std::cout, 1), whole_err(std::cerr, 2);
  site::RunOptions options = run_options(o, one_unit);
  options.poll = false;  // the command alone; a document code runs the one cycle it needs
  options.documents = false;
  options.values = false;
  site::SiteRunner runner(config, options, plugin_path(o));
  // Alarm events of that cycle and the link table; the command's own result is told below.
  auto console = std::make_shared<console::ConsoleOutput>(config.name, false, std::cout, std::cerr);
  console->set_single(one_unit);
  console->set_show_commands(false);
  console->set_show_cycles(false);
  runner.add_output(console, 256);
  if (!runner.start(error)) return start_failed(o, runner, error);
  announce_simulated_lines(o, config, runner);

  std::promise<site::ControlOutcome> carried;
  command.done = [&](const site::ControlOutcome& outcome) { carried.set_value(outcome); };
  const int code = command.code;
  const bool writes = command.writes;
  if (!runner.gate().submit(std::move(command), error)) return fail(1, error);
  const site::ControlOutcome outcome = carried.get_future().get();
  runner.stop();
  runner.wait();

  // The line's reason, and what this command line can add to it: where to look.
  const std::string who = one_unit ? "" : "unit " + unit + ": ";
  const std::string hint = one_unit ? "; " + failure_hint(o) : "";
  std::string advice;
  if (outcome.cycle_failed || (writes && outcome.accepted && !outcome.answered))
    advice = hint;
  else if (writes && outcome.carried && !outcome.accepted)
    advice = outcome.rc == -1 ? ": check its input"
                              : ": check the signal id (and appSetting.b_mode for switch)";
  const std::string failure = who + outcome.reason + advice;
  if (outcome.cycle_failed) {
    if (one_unit) console->print_table(std::cerr);
    return fail(1, failure);
  }
  if (code == velmora::code_number(velmora::Code::document_text)) {
    // The document instead of the status word: nothing was written.
    if (one_unit) console->print_table(std::cerr);
    if (!outcome.confirmed) return fail(1, failure);
    std::cout << outcome.output << (outcome.output.back() == '\n' ? "" : "\n") << std::flush;
    return 0;
  }

  std::cout << "status " << outcome.status << std::endl;
  if (one_unit) console->print_table(std::cerr);
  if (!outcome.confirmed) return fail(1, failure);
  if (!writes) return 0;
  std::cerr << "velmora-host: " + (one_unit ? std::string("the unit") : "unit " + unit) +
                   " confirmed the write\n"
            << std::flush;
  return 0;
}

}  // namespace runner
