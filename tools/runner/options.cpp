/*
 * Turns the words after the program name into a filled Options, a help text or a one-line error. A
 * Parser built for the one call holds CLI11's raw strings, and a second pass over the flag table
 * moves them into Options. Words CLI11 could not place are judged between the two steps, and
 * combinations of options last, when each value is stored. CLI11's own failures pass through
 * explain, which rewords them around the option and the command.
 */
#include "tools/runner/options.h"

#include <CLI/CLI.hpp>

#include <map>

#include "tools/runner/option_checks.h"
#include "tools/runner/option_flags.h"
#include "tools/site/control_vocabulary.h"
#include "velmora_version.h"

// The parser: CLI11 finds each command's options and arguments by the table (option_flags.h);
// each value is then checked and stored by the table's own rule.
namespace runner {

namespace {

const char kFooter[] =
    "\nExamples, against the built-in unit simulator:\n"
    "  velmora-host poll --cycles 3 --table\n"
    "  velmora-host poll --cycles 2 --json --trace\n"
    "  velmora-host control --trace on\n"
    "  velmora-host poll --cycles 2 --timeout 200 --fault slow --fault-at 5 --frames\n"
    "Against a unit on a serial line: add --port /dev/ttyUSB0 (and --baud, --parity, --slave).\n"
    "Exit codes: 0 success, 1 the line or the unit failed, 2 usage or input errors.\n";

// The parser of one run: the values CLI11 found, by flag name, before they are checked.
struct Parser {
  CLI::App app{"velmora-host: loads velmora.so as a gateway's host does and drives it against a "
               "unit (without --port: the built-in unit simulator)",
               "velmora-host"};
  // CLI11 writes through references to these strings, so the container must not move its entries
  // when more are added; std::map does not. Commands that share a flag share its entry.
  std::map<std::string, std::string> values;
  // Gives CLI11 a variable to bind for each switch; parse_options goes by the option's count
  // instead.
  std::map<std::string, bool> switches;
  std::map<std::string, CLI::App*> commands;

  // `args` is kept by reference and filled during the parse, so it must outlive the parser.
  explicit Parser(std::vector<std::string>& args) {
    app.footer(kFooter);
    app.get_formatter()->column_width(34);
    for (const Command& c : kCommands) {
      CLI::App* sub = app.add_subcommand(c.name, c.summary);
      sub->allow_extras();  // unknown options and extra words get this runner's own message
      sub->get_formatter()->column_width(34);
      commands[c.name] = sub;
      for (const Flag& f : flags()) {
        // The scopes are bit sets: a flag of kPublish (1 | 16 = 17) is added to a command of scope
        // kPoll (17 & 1 = 1) but not to one of scope kControl (17 & 2 = 0).
        if ((f.scope & c.scope) == 0) continue;
        std::string help = f.help;
        if (f.fallback[0] != '\0') help += " [default: " + std::string(f.fallback) + "]";
        if (f.value_name == nullptr) {
          sub->add_flag(f.name, switches[f.name], help)->group(f.group)->disable_flag_override();
        } else {
          // Bound as plain text, so CLI11 does not judge the value and a bad number gets the hint
          // of the flag's own rule. With TakeLast, `--baud 9600 --baud 19200` gives 19200; with
          // Join, repeated hosts arrive as one string.
          sub->add_option(f.name, values[f.name], help)
              ->type_name(f.value_name)
              ->group(f.group)
              ->multi_option_policy(std::string(f.name) == "--allow-host"
                                        ? CLI::MultiOptionPolicy::Join  // repeatable
                                        : CLI::MultiOptionPolicy::TakeLast);
        }
      }
    }
    // The names looked up from here on must be in kCommands: operator[] would add a null pointer
    // for one that is not, and the call would go through it.
    commands["control"]
        ->add_option("COMMAND", args, "the command and its values: " + site::control_forms())
        ->group("Arguments");
    commands["poll"]->footer(
        "\nExamples: velmora-host poll --cycles 3 --table; poll --cycles 2 --json --trace;\n"
        "  poll --port /dev/ttyUSB0 --slave 1 --interval 60 --history unit1.bin\n");
    commands["decode"]->footer(
        "\nExamples: velmora-host decode unit1.bin --table;\n"
        "  decode /var/lib/velmora/crac-1 --from 2026-12-01 --to 2026-12-07T12:00\n");
    commands["simulate"]->footer(
        "\nExample: velmora-host simulate --link /tmp/unit --fault bad-crc --fault-rate 0.1\n");
    commands["control"]->footer("\nCommands:\n" + site::control_help() +
                                "Example: velmora-host control --trace return-temp 24\n");
    commands["decode"]
        ->add_option("FILE", args,
                     "a record (839 bytes), a history file of records, or a unit's history "
                     "folder of day files (--history-dir DIR/UNIT)")
        ->group("Arguments");
    // Collected so that a stray word gets this runner's own message.
    commands["poll"]->add_option("ARGS", args)->group("");
    commands["simulate"]->add_option("ARGS", args)->group("");
    commands["serve"]->add_option("ARGS", args)->group("");
    commands["check"]->add_option("ARGS", args)->group("");
    commands["check"]->footer(
        "\nExample: velmora-host check --site /etc/velmora/site.json (exit 0: fine; else one line\n"
        "  per fault and exit 2)\n");
    commands["serve"]->footer(
        "\nExamples: velmora-host serve (the built-in unit, on http://127.0.0.1:8080/);\n"
        "  serve --site room.json --allow-control; serve --listen 127.0.0.1:0\n");
  }
};

// CLI11's message made one line that says what to try.
std::string explain(const CLI::ParseError& e, const std::string& command) {
  std::string what = e.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    // The name is what stands before the first colon, as in `--baud: ...`. Without a colon the
    // whole message is looked up, no flag matches, and the checks below go on.
    const size_t colon = what.find(':');
    const std::string name = what.substr(0, colon);
    if (const Flag* f = find_flag(name)) {
      if (f->value_name == nullptr) return "option " + name + " takes no value" + see_command(command);
      return "option " + name + " needs a value (" + f->value_name + ")" + see_command(command);
    }
  }
  // This message starts with the name without its dashes, so they are put back: `json was given a
  // disallowed flag override` becomes `option --json takes no value`.
  const size_t override = what.find(" was given a disallowed flag override");
  if (override != std::string::npos)
    return "option --" + what.substr(0, override) + " takes no value" + see_command(command);
  return what + see_command(command);
}

}  // namespace

// When this returns false, `o` may already hold the command and the values stored before the
// fault, so use it only after true.
bool parse_options(const std::vector<std::string>& argv, Options& o, std::string& error) {
  if (argv.empty()) {
    error = std::string("no command given: use poll, control, decode, simulate or serve") + kSee;
    return false;
  }
  std::vector<std::string> args;
  Parser parser(args);
  const std::string& first = argv[0];
  if (first == "help") {
    // `help poll` is read again as `poll --help`; any other word after `help` gets the general
    // help.
    if (argv.size() > 1 && is_command(argv[1])) return parse_options({argv[1], "--help"}, o, error);
    o.command = "help";
    o.help = parser.app.help();
    return true;
  }
  if (first == "--version" || first == "version") {
    o.command = "help";
    o.help = std::string("velmora-host ") + kVelmoraVersion + "\n";
    return true;
  }
  // `--help` and `-h` are let through so that the parse below throws CallForHelp for them.
  if (!is_command(first) && first != "--help" && first != "-h") {
    error = "unknown command '" + first + "': use poll, control, decode, simulate or serve" + kSee;
    return false;
  }
  o.command = first;

  // CLI11 takes the words last first.
  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  // CallForHelp is itself a ParseError, so it must be caught first, or a request for help would be
  // reported as a fault.
  try {
    parser.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    o.command = "help";
    // CLI11 hands this call on to the subcommand it has parsed, so `poll --help` gives poll's own
    // text.
    o.help = parser.app.help();
    return true;
  } catch (const CLI::ParseError& e) {
    error = explain(e, o.command);
    return false;
  }
  CLI::App& sub = *parser.commands[o.command];
  // allow_extras made CLI11 keep unknown options instead of throwing. Checked before the values, a
  // mistyped option is reported ahead of a bad value.
  if (!check_leftovers(sub.remaining(), o.command, error)) return false;

  // Each value checked and stored in the table's order.
  for (const Flag& f : flags()) {
    const CLI::Option* option = sub.get_option_no_throw(f.name);
    // Null means the flag is outside this command's scope and was not added. A count of 0 means it
    // was not given, and the default in Options stays.
    if (option == nullptr || option->count() == 0) continue;
    const std::string value = f.value_name == nullptr ? "" : parser.values[f.name];
    std::string hint;
    if (!f.apply(o, value, hint)) {
      error = std::string("option ") + f.name + " '" + value + "' is not valid: give " + hint;
      return false;
    }
    if (f.simulator) o.simulator_options = true;
  }
  // Stored before the last check, which gets only `o` and so sees the arguments through it.
  o.args = args;
  return check_combination(o, error);
}

}  // namespace runner
