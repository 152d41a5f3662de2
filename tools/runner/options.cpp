#include "tools/runner/options.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>

#include "tools/common/parse.h"
#include "tools/history/day_files.h"
#include "tools/site/control_vocabulary.h"
#include "velmora_version.h"

// CLI11 reads the line (which option, its value, help, `--`); the table below checks each value
// and stores it, so every command accepts the same option with the same range and message.
namespace runner {

namespace {

enum Scope : unsigned {
  kPoll = 1,
  kControl = 2,
  kDecode = 4,
  kSimulate = 8,
  kServe = 16,
  kUnit = kPoll | kControl | kServe,  // drive a unit (or a site): the line, the settings
  kPublish = kPoll | kServe,          // poll as a run does, with its outputs
};

struct Command {
  const char* name;
  unsigned scope;
  const char* summary;
};

const Command kCommands[] = {
    {"poll", kPoll, "poll the unit in cycles and print each cycle's document"},
    {"control", kControl, "send one control command to the unit and report its status word"},
    {"decode", kDecode,
     "print the document of a record, or of each record of a history file or folder"},
    {"simulate", kSimulate, "serve the simulated unit on a pseudo-terminal for other programs"},
    {"serve", kServe, "poll the units and show them on a live page in the browser"},
    // check takes what serve takes: it checks what serve would be given, without polling.
    {"check", kServe, "check a site file and everything it names, without polling"},
};

const char kSee[] = "; run 'velmora-host --help' for the usage";

std::string see_command(const std::string& command) {
  return "; run 'velmora-host " + command + " --help' for its options";
}

bool real_number(const std::string& text, double low, double high, double& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < low || v > high) return false;
  out = v;
  return true;
}

using Apply = std::function<bool(Options&, const std::string&, std::string& hint)>;

struct Flag {
  const char* name;
  unsigned scope;
  const char* value_name;  // nullptr: a switch without a value
  const char* fallback;    // what applies when it is not given, for the help ("" when nothing)
  const char* group;
  const char* help;
  bool simulator;  // sets up the simulated unit
  Apply apply;     // stores the value; false with the expected form in `hint`
};

Apply integer_into(std::optional<int> Options::*member, long long low, long long high) {
  return [member, low, high](Options& o, const std::string& v, std::string& hint) {
    long long n;
    if (!tools::whole_number(v, low, high, n)) {
      hint = "a whole number " + std::to_string(low) + ".." + std::to_string(high);
      return false;
    }
    o.*member = static_cast<int>(n);
    return true;
  };
}

Apply text_into(std::string Options::*member) {
  return [member](Options& o, const std::string& v, std::string& hint) {
    if (v.empty()) {
      hint = "a path";
      return false;
    }
    o.*member = v;
    return true;
  };
}

Apply mqtt_into(std::string mqtt::MqttOptions::*member) {
  return [member](Options& o, const std::string& v, std::string& hint) {
    if (v.empty()) {
      hint = "a value";
      return false;
    }
    o.mqtt.*member = v;
    return true;
  };
}

Apply time_into(std::optional<int64_t> Options::*member, bool end) {
  return [member, end](Options& o, const std::string& v, std::string& hint) {
    int64_t at = 0;
    if (!history::parse_time(v, end, at)) {
      hint = "a UTC date or date-time: YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS";
      return false;
    }
    o.*member = at;
    return true;
  };
}

Apply switch_on(bool Options::*member) {
  return [member](Options& o, const std::string&, std::string&) {
    o.*member = true;
    return true;
  };
}

const char kLine[] = "Line";
const char kRun[] = "Run";
const char kOutput[] = "Output";
const char kPage[] = "Live page";
const char kMqtt[] = "MQTT";
const char kUnitGroup[] = "Built-in unit (when no --port is given)";

const std::vector<Flag>& flags() {
  static const std::vector<Flag> table = {
      {"--port", kUnit, "DEV", "the built-in unit simulator", kLine,
       "serial device of the unit, e.g. /dev/ttyUSB0", false, text_into(&Options::port)},
      {"--site", kUnit | kSimulate, "FILE", "", kRun,
       "a site file: several units on several lines (instead of the one-unit options)", false,
       text_into(&Options::site)},
      {"--unit", kControl, "NAME", "", kRun, "the site's unit a control command is for", false,
       text_into(&Options::unit)},
      {"--baud", kUnit | kSimulate, "N", "9600", kLine, "bit/s", false,
       integer_into(&Options::baud, 50, 4000000)},
      {"--parity", kUnit | kSimulate, "N|E|O", "N", kLine, "parity", false,
       [](Options& o, const std::string& v, std::string& hint) {
         if (v != "N" && v != "E" && v != "O") {
           hint = "N, E or O";
           return false;
         }
         o.parity = v[0];
         return true;
       }},
      {"--data-bits", kUnit | kSimulate, "N", "8", kLine, "data bits, 5..8", false,
       integer_into(&Options::data_bits, 5, 8)},
      {"--stop-bits", kUnit | kSimulate, "N", "1", kLine, "stop bits, 1 or 2", false,
       integer_into(&Options::stop_bits, 1, 2)},
      {"--slave", kUnit | kSimulate, "ID", "1", kLine, "the unit's Modbus address, 1..247", false,
       integer_into(&Options::slave, 1, 247)},
      {"--timeout", kUnit, "MS", "1000", kLine, "response timeout in milliseconds", false,
       integer_into(&Options::timeout_ms, 1, 60000)},
      {"--gap", kUnit, "MS", "0", kLine, "silence between a reply and the next request", false,
       integer_into(&Options::gap_ms, 0, 60000)},
      {"--frames", kUnit | kSimulate, nullptr, "", kOutput,
       "print every request and reply in hex on stderr", false, switch_on(&Options::frames)},
      {"--plugin", kUnit | kDecode, "PATH", "the velmora.so beside velmora-host", kRun,
       "the plug-in to load", false, text_into(&Options::plugin)},
      {"--settings", kUnit | kDecode, "FILE", "", kRun,
       "the JSON object given to InitSetting (and the runner's modbus members)", false,
       text_into(&Options::settings)},
      {"--cycles", kPublish, "N", "0: until stopped", kRun, "cycles to run", false,
       [](Options& o, const std::string& v, std::string& hint) {
         long long n;
         if (!tools::whole_number(v, 1, 1000000000, n)) {
           hint = "a whole number of cycles, 1 or more";
           return false;
         }
         o.cycles = static_cast<long>(n);
         return true;
       }},
      {"--interval", kPublish, "S", "1", kRun,
       "seconds from the start of one cycle to the start of the next", false,
       [](Options& o, const std::string& v, std::string& hint) {
         if (!real_number(v, 0.0, 86400.0, o.interval)) {
           hint = "seconds, e.g. 1 or 0.5";
           return false;
         }
         return true;
       }},
      {"--json", kPoll | kDecode, nullptr, "", kOutput,
       "print each document as code 801 returns it, one line", false, switch_on(&Options::json)},
      {"--table", kPoll | kDecode, nullptr, "", kOutput,
       "print each document as readable text: alarms first, then the unit's sections", false,
       switch_on(&Options::table)},
      {"--lang", kPoll | kDecode, "en|zh", "zh, or en where the locale names another language",
       kOutput, "the table's language: English labels, units and texts, or the unit's Chinese",
       false,
       [](Options& o, const std::string& v, std::string& hint) {
         if (v != "en" && v != "zh") {
           hint = "en or zh";
           return false;
         }
         o.language = v;
         return true;
       }},
      {"--trace", kUnit | kDecode, nullptr, "", kOutput,
       "print every call the plug-in makes into the host", false, switch_on(&Options::trace)},
      {"--history", kPublish, "FILE", "", kOutput, "append each cycle's 839-byte record to FILE",
       false, text_into(&Options::history)},
      {"--link", kSimulate, "PATH", "", kUnitGroup,
       "also name the pseudo-terminal PATH (a symbolic link)", true, text_into(&Options::link)},
      {"--scenario", kUnit | kSimulate, "FILE", "", kUnitGroup,
       "JSON {\"bits\": {\"7001\": 1}, \"registers\": {\"3501\": 245}} sets any point", true,
       text_into(&Options::scenario)},
      {"--model", kUnit | kSimulate, nullptr, "", kUnitGroup,
       "the unit's values follow a model of the room and the unit: air, load, set-points, faults",
       true, switch_on(&Options::model)},
      {"--speed", kUnit | kSimulate, "N", "1", kUnitGroup,
       "with --model: N model seconds pass each second (0.01..100000)", true,
       [](Options& o, const std::string& v, std::string& hint) {
         char* end = nullptr;
         const double speed = std::strtod(v.c_str(), &end);
         if (v.empty() || *end != '\0' || !(speed >= 0.01 && speed <= 100000)) {
           hint = "a number of model seconds per second, 0.01..100000";
           return false;
         }
         o.speed = speed;
         return true;
       }},
      {"--record", kUnit | kSimulate, "FILE", "", kUnitGroup,
       "serve an 839-byte record, or the last record of a history file", true,
       text_into(&Options::record)},
      {"--line-timing", kUnit | kSimulate, nullptr, "", kUnitGroup,
       "answer after the frames' time on the wire", true, switch_on(&Options::line_timing)},
      {"--fault", kUnit | kSimulate, "KIND", "", kUnitGroup,
       "no-reply, bad-crc, exception, slow, wrong-echo, duplicate, babble or any", true,
       [](Options& o, const std::string& v, std::string& hint) {
         if (!sim::parse_fault(v, o.faults.kind, o.faults.any_kind)) {
           hint = "no-reply, bad-crc, exception, slow, wrong-echo, duplicate, babble or any";
           return false;
         }
         return true;
       }},
      {"--fault-at", kUnit | kSimulate, "N[,N...]", "", kUnitGroup,
       "the requests that fail, counted from 1", true,
       [](Options& o, const std::string& v, std::string& hint) {
         hint = "request numbers counted from 1, e.g. 5 or 3,16";
         size_t start = 0;
         while (start <= v.size()) {
           const size_t comma = v.find(',', start);
           const std::string item =
               v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
           long long n;
           if (!tools::whole_number(item, 1, 1000000000000LL, n)) return false;
           o.faults.at.insert(static_cast<int64_t>(n));
           if (comma == std::string::npos) break;
           start = comma + 1;
         }
         return true;
       }},
      {"--fault-rate", kUnit | kSimulate, "P", "0", kUnitGroup,
       "besides: each request fails with probability P", true,
       [](Options& o, const std::string& v, std::string& hint) {
         if (!real_number(v, 0.0, 1.0, o.faults.rate)) {
           hint = "a probability 0..1, e.g. 0.01";
           return false;
         }
         return true;
       }},
      {"--seed", kUnit | kSimulate, "N", "1", kUnitGroup, "seed of --fault-rate and --fault any",
       true,
       [](Options& o, const std::string& v, std::string& hint) {
         long long n;
         if (!tools::whole_number(v, 0, 4294967295LL, n)) {
           hint = "a whole number 0..4294967295";
           return false;
         }
         o.faults.seed = static_cast<uint32_t>(n);
         return true;
       }},
      {"--slow-ms", kUnit | kSimulate, "MS", "", kUnitGroup,
       "delay of a slow reply (poll, control: 1.5 times --timeout, so only the faulted "
       "request's cycle breaks; simulate: 1500)",
       true,
       [](Options& o, const std::string& v, std::string& hint) {
         long long n;
         if (!tools::whole_number(v, 0, 600000, n)) {
           hint = "milliseconds 0..600000";
           return false;
         }
         o.faults.slow_ms = static_cast<int>(n);
         o.slow_ms_given = true;
         return true;
       }},
      {"--allow-control", kPublish, nullptr, "", kRun,
       "accept commands from the page (with its token) and from MQTT: they switch real units",
       false, switch_on(&Options::allow_control)},
      {"--listen", kServe, "ADDR:PORT", "127.0.0.1:8080", kPage,
       "where the page listens (port 0: a free one); off the loopback it needs --token and HTTPS",
       false,
       text_into(&Options::listen)},
      {"--token", kServe, "TOKEN", "a random one, printed", kPage,
       "the token control requests carry (Authorization: Bearer TOKEN), 16 characters at least; "
       "VELMORA_TOKEN in the environment keeps it out of the process list",
       false, text_into(&Options::token)},
      // The page off the loopback: HTTPS, or plain HTTP said in so many words, and its names.
      {"--tls-cert", kServe, "FILE", "", kPage,
       "serve HTTPS with this PEM certificate (chain); off the loopback HTTPS is required", false,
       text_into(&Options::tls_cert)},
      {"--tls-key", kServe, "FILE", "", kPage, "the PEM private key of --tls-cert", false,
       text_into(&Options::tls_key)},
      {"--insecure-http", kServe, nullptr, "", kPage,
       "listen off the loopback over plain HTTP: anyone on the network can read the token", false,
       switch_on(&Options::insecure_http)},
      {"--allow-host", kServe, "NAME", "the listen address", kPage,
       "a Host name the page answers to (repeatable); others get 421", false,
       [](Options& o, const std::string& v, std::string& hint) {
         // CLI11 joins the repeated values with newlines (see Parser).
         size_t at = 0;
         for (;;) {
           const size_t nl = v.find('\n', at);
           const std::string name = v.substr(at, nl - at);
           if (name.empty()) {
             hint = "a host name";
             return false;
           }
           o.allow_hosts.push_back(name);
           if (nl == std::string::npos) return true;
           at = nl + 1;
         }
       }},
      {"--from", kDecode, "TIME", "the first record", kRun,
       "only records stamped from TIME (UTC): YYYY-MM-DD, YYYY-MM-DDTHH:MM or "
       "YYYY-MM-DDTHH:MM:SS", false, time_into(&Options::from_s, false)},
      {"--to", kDecode, "TIME", "the last record", kRun,
       "only records stamped up to TIME (UTC, a date or a minute taken whole), as --from", false,
       time_into(&Options::to_s, true)},
      {"--history-dir", kPublish, "DIR", "", kOutput,
       "a file a day per unit in DIR (UNIT/YYYY-MM-DD.bin, UTC days), kept within the site's "
       "history_days and history_max_mb, read back for the trends", false,
       text_into(&Options::history_dir)},
      // What serve's terminal shows: the address, units online and offline, alarms, commands,
      // errors; the plug-in's own lines (two per unit and cycle) go to a log.
      {"--verbose", kServe, nullptr, "", kOutput,
       "the plug-in's own lines (and --trace) on stdout, in the terminal", false,
       switch_on(&Options::verbose)},
      {"--log", kServe, "FILE", "stdout when redirected, else velmora-serve.log", kOutput,
       "append the plug-in's own lines (and --trace) to FILE", false, text_into(&Options::log)},
      {"--metrics-listen", kPoll, "ADDR:PORT", "", kOutput,
       "serve the site's metrics for Prometheus at http://ADDR:PORT/metrics (the loopback only; "
       "port 0: a free one); serve has them on its page's /metrics",
       false, text_into(&Options::metrics_listen)},
      {"--modbus-tcp", kPublish, "ADDR:PORT", "the site file's modbus_tcp", kOutput,
       "answer Modbus TCP at ADDR:PORT, each unit under its own unit id (the loopback only, "
       "unless --modbus-tcp-open; port 0: a free one); writes only with --allow-control",
       false, text_into(&Options::modbus_tcp)},
      {"--modbus-tcp-open", kPublish, nullptr, "", kOutput,
       "serve Modbus TCP off the loopback: it has no authentication, anyone who reaches the "
       "port reads the units", false, switch_on(&Options::modbus_tcp_open)},
      {"--mqtt", kPublish, "URL", "", kMqtt, "publish to the broker mqtt://HOST[:PORT] or mqtts://...",
       false, mqtt_into(&mqtt::MqttOptions::url)},
      {"--mqtt-ca", kPublish, "FILE", "the system's", kMqtt, "certificate authority for mqtts://",
       false, mqtt_into(&mqtt::MqttOptions::ca)},
      {"--mqtt-user", kPublish, "NAME", "", kMqtt,
       "user name at the broker (its password: VELMORA_MQTT_PASSWORD or --mqtt-password-file)",
       false, mqtt_into(&mqtt::MqttOptions::user)},
      {"--mqtt-password-file", kPublish, "FILE", "", kMqtt, "a file holding the broker password",
       false, mqtt_into(&mqtt::MqttOptions::password_file)},
      {"--mqtt-prefix", kPublish, "P", "velmora", kMqtt, "the first topic levels", false,
       mqtt_into(&mqtt::MqttOptions::prefix)},
      {"--mqtt-document", kPublish, nullptr, "", kMqtt,
       "publish each unit's whole document too (about 58 KB a cycle)", false,
       [](Options& o, const std::string&, std::string&) { return o.mqtt.document = true; }},
      {"--mqtt-journal", kPublish, "DIR", "--history-dir", kMqtt,
       "keep alarm events waiting for the broker in DIR, across restarts", false,
       mqtt_into(&mqtt::MqttOptions::journal)},
      {"--mqtt-version", kPublish, "5|3.1.1", "5", kMqtt,
       "the MQTT version; 3.1.1 for an older broker (retained and expired commands then less safe)",
       false, mqtt_into(&mqtt::MqttOptions::version)},
  };
  return table;
}

const Flag* find_flag(const std::string& name) {
  for (const Flag& f : flags())
    if (name == f.name) return &f;
  return nullptr;
}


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
  std::map<std::string, std::string> values;
  std::map<std::string, bool> switches;
  std::map<std::string, CLI::App*> commands;

  explicit Parser(std::vector<std::string>& args) {
    app.footer(kFooter);
    app.get_formatter()->column_width(34);
    for (const Command& c : kCommands) {
      CLI::App* sub = app.add_subcommand(c.name, c.summary);
      sub->allow_extras();  // unknown options and extra words get this runner's own message
      sub->get_formatter()->column_width(34);
      commands[c.name] = sub;
      for (const Flag& f : flags()) {
        if ((f.scope & c.scope) == 0) continue;
        std::string help = f.help;
        if (f.fallback[0] != '\0') help += " [default: " + std::string(f.fallback) + "]";
        if (f.value_name == nullptr) {
          sub->add_flag(f.name, switches[f.name], help)->group(f.group)->disable_flag_override();
        } else {
          sub->add_option(f.name, values[f.name], help)
              ->type_name(f.value_name)
              ->group(f.group)
              ->multi_option_policy(std::string(f.name) == "--allow-host"
                                        ? CLI::MultiOptionPolicy::Join  // repeatable
                                        : CLI::MultiOptionPolicy::TakeLast);
        }
      }
    }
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

// The option a word names: "--baud" of "--baud=9600".
std::string option_name(const std::string& word) { return word.substr(0, word.find('=')); }

// CLI11's message made one line that says what to try.
std::string explain(const CLI::ParseError& e, const std::string& command) {
  std::string what = e.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    const size_t colon = what.find(':');
    const std::string name = what.substr(0, colon);
    if (const Flag* f = find_flag(name)) {
      if (f->value_name == nullptr) return "option " + name + " takes no value" + see_command(command);
      return "option " + name + " needs a value (" + f->value_name + ")" + see_command(command);
    }
  }
  const size_t override = what.find(" was given a disallowed flag override");
  if (override != std::string::npos)
    return "option --" + what.substr(0, override) + " takes no value" + see_command(command);
  return what + see_command(command);
}

// Edits (insert, delete, change, swap two neighbours) that turn `a` into `b`.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

unsigned scope_of(const std::string& command) {
  for (const Command& c : kCommands)
    if (command == c.name) return c.scope;
  return 0;
}

// The command's option nearest to a misspelt one (two edits at most), or "".
std::string nearest_option(const std::string& name, const std::string& command) {
  std::string best;
  size_t best_distance = 3;
  for (const Flag& f : flags()) {
    if ((f.scope & scope_of(command)) == 0) continue;
    const size_t distance = edit_distance(name, f.name);
    if (distance < best_distance) {
      best_distance = distance;
      best = f.name;
    }
  }
  return best;
}

// Words CLI11 left over: an unknown option, an option of another command, or extra arguments.
bool check_leftovers(const std::vector<std::string>& left, const std::string& command,
                     std::string& error) {
  for (const std::string& word : left) {
    // CLI11 keeps the "--" that ended the options among the words it did not take.
    if (word.size() < 2 || word[0] != '-' || word == "--") continue;
    const std::string name = option_name(word);
    if (name == "--mqtt-password") {
      // A password on the command line shows in the process list: never taken from there.
      error = "option --mqtt-password is refused: a password on the command line shows in the "
              "process list; put it in the environment variable VELMORA_MQTT_PASSWORD, or in a "
              "file given with --mqtt-password-file FILE";
    } else if (find_flag(name) != nullptr) {
      error = "option " + name + " does not apply to " + command + see_command(command);
    } else {
      const std::string nearest = nearest_option(name, command);
      error = "unknown option " + name + " for " + command +
              (nearest.empty() ? "" : " (did you mean " + nearest + "?)") + see_command(command);
    }
    return false;
  }
  return true;
}

bool check_combination(Options& o, std::string& error) {
  if (o.simulator_options && !o.port.empty()) {
    error = "--scenario, --record, --line-timing and --fault... set up the built-in unit "
            "simulator; drop them, or drop --port";
    return false;
  }
  if ((o.faults.kind != sim::Fault::none || o.faults.any_kind) && o.faults.at.empty() &&
      o.faults.rate <= 0) {
    error = "--fault needs --fault-at N or --fault-rate P to say which requests fail";
    return false;
  }
  if ((!o.faults.at.empty() || o.faults.rate > 0) && o.faults.kind == sim::Fault::none &&
      !o.faults.any_kind) {
    error = "--fault-at and --fault-rate need --fault KIND (no-reply, bad-crc, exception, slow, "
            "wrong-echo)";
    return false;
  }
  if (o.verbose && !o.log.empty()) {
    error = "--verbose shows the plug-in's own lines on stdout and --log FILE puts them in FILE: "
            "give one of them";
    return false;
  }
  if (!o.port.empty() && o.port.find_first_not_of("0123456789") == std::string::npos) {
    error = "--port " + o.port + ": --port is the unit's serial port, e.g. /dev/ttyUSB0" +
            (o.command == "serve" ? "; the page's address is --listen ADDR:PORT, e.g. --listen "
                                    "127.0.0.1:" + o.port
                                  : std::string()) +
            see_command(o.command);
    return false;
  }
  if ((o.command == "poll" || o.command == "simulate" || o.command == "serve" ||
       o.command == "check") &&
      !o.args.empty()) {
    error = o.command + " takes no arguments, found '" + o.args[0] + "'" + see_command(o.command);
    return false;
  }
  if (o.command == "check" && o.site.empty()) {
    error = "check needs --site FILE: the site file to check" + see_command("check");
    return false;
  }
  if (o.command == "decode" && o.args.size() != 1) {
    error = o.args.empty() ? "decode needs the FILE to decode: a record, a history file or folder"
                           : "decode takes one FILE, found " + std::to_string(o.args.size()) +
                                 " arguments" + see_command("decode");
    return false;
  }
  if (o.command == "control" && o.args.empty()) {
    error = "control needs a command: " + site::control_forms() + see_command("control");
    return false;
  }
  return true;
}

bool is_command(const std::string& word) {
  for (const Command& c : kCommands)
    if (word == c.name) return true;
  return false;
}

}  // namespace

bool parse_options(const std::vector<std::string>& argv, Options& o, std::string& error) {
  if (argv.empty()) {
    error = std::string("no command given: use poll, control, decode, simulate or serve") + kSee;
    return false;
  }
  std::vector<std::string> args;
  Parser parser(args);
  const std::string& first = argv[0];
  if (first == "help") {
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
  if (!is_command(first) && first != "--help" && first != "-h") {
    error = "unknown command '" + first + "': use poll, control, decode, simulate or serve" + kSee;
    return false;
  }
  o.command = first;

  // CLI11 takes the words last first.
  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  try {
    parser.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    o.command = "help";
    o.help = parser.app.help();
    return true;
  } catch (const CLI::ParseError& e) {
    error = explain(e, o.command);
    return false;
  }
  CLI::App& sub = *parser.commands[o.command];
  if (!check_leftovers(sub.remaining(), o.command, error)) return false;

  // Each value checked and stored in the table's order.
  for (const Flag& f : flags()) {
    const CLI::Option* option = sub.get_option_no_throw(f.name);
    if (option == nullptr || option->count() == 0) continue;
    const std::string value = f.value_name == nullptr ? "" : parser.values[f.name];
    std::string hint;
    if (!f.apply(o, value, hint)) {
      error = std::string("option ") + f.name + " '" + value + "' is not valid: give " + hint;
      return false;
    }
    if (f.simulator) o.simulator_options = true;
  }
  o.args = args;
  return check_combination(o, error);
}

}  // namespace runner
