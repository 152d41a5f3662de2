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
  site::ControlRequest request;
  std::string error;
  if (!site::parse_control(o.args, request, error)) return fail(2, error);
  site::SiteConfig config;
  if (const int rc = load_site_config(o, config)) return rc;
  const std::string unit = one_unit ? config.lines.front().units.front().name : o.unit;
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

  site::ControlCommand command;
  command.unit = unit;
  for (const std::string& word : o.args) command.label += (command.label.empty() ? "" : " ") + word;
  command.code = request.code;
  command.input = request.input;
  command.needs_cycle = request.reads_document;
  std::promise<site::ControlOutcome> carried;
  if (!runner.gate().submit(
          command, [&](const site::ControlOutcome& outcome) { carried.set_value(outcome); },
          error))
    return fail(1, error);
  const site::ControlOutcome outcome = carried.get_future().get();
  runner.stop();
  runner.wait();

  const std::string who = one_unit ? "" : "unit " + unit + ": ";
  const std::string hint = one_unit ? "; " + failure_hint(o) : "";
  if (outcome.cycle_failed) {
    if (one_unit) console->print_table(std::cerr);
    return fail(1, who + outcome.reason + hint);
  }
  if (request.code == velmora::code_number(velmora::Code::document_text)) {
    // The document instead of the status word: nothing was written.
    if (one_unit) console->print_table(std::cerr);
    if (outcome.rc != 0 || outcome.output.empty())
      return fail(1, who + "code " + std::to_string(request.code) + " returned " +
                         std::to_string(outcome.rc) + " and no document");
    std::cout << outcome.output << (outcome.output.back() == '\n' ? "" : "\n") << std::flush;
    return 0;
  }

  std::cout << "status " << outcome.status << std::endl;
  if (one_unit) console->print_table(std::cerr);
  if (!request.writes) {
    if (outcome.rc != 0)
      return fail(1, who + "code " + std::to_string(request.code) + " returned " +
                         std::to_string(outcome.rc));
    return 0;
  }
  if (!outcome.accepted)
    return fail(1, who + (outcome.rc == -1
                              ? "the plug-in refused the command (it returned -1): check its input"
                              : "the command wrote nothing: check the signal id (and "
                                "appSetting.b_mode for switch)"));
  if (!outcome.answered)
    return fail(1, who + "the unit did not answer the write (" + outcome.link_status + ")" + hint);
  if (!outcome.confirmed)
    return fail(1, who + "the unit did not confirm the write: its echo differs from the value "
                         "written");
  std::cerr << "velmora-host: " + (one_unit ? std::string("the unit") : "unit " + unit) +
                   " confirmed the write\n"
            << std::flush;
  return 0;
}

}  // namespace runner
