/*
 * Holds the commands and options of the command line as data. Each row of the flags table joins an
 * option's name and help text to the commands it belongs to, as scope bits, and to a function that
 * checks the value and writes it into Options. Most of those functions come from the small makers
 * below, which capture the target member and any limits; the rest are written in the row. On a bad
 * value they return false and leave in hint a description of what would be accepted. scope_of and
 * find_flag are the lookups other code uses to explain a misplaced or misspelt option.
 */
#include "tools/runner/option_flags.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "tools/common/parse.h"
#include "tools/history/day_files.h"

// CLI11 reads the line (which option, its value, help, `--`); the table below checks each value
// and stores it, so every command accepts the same option with the same range and message.
namespace runner {

// The names must agree with those main compares: a command added here without a branch there would
// run simulate, which is main's last case. "help" is handled by main but has no row, so is_command
// and scope_of do not know it.
const std::vector<Command> kCommands = {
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

// An unknown command gets 0, which shares no bit with any flag, so a caller that tests scopes with
// a bitwise and finds no options for it.
unsigned scope_of(const std::string& command) {
  for (const Command& c : kCommands)
    if (command == c.name) return c.scope;
  return 0;
}

bool is_command(const std::string& word) {
  for (const Command& c : kCommands)
    if (word == c.name) return true;
  return false;
}

namespace {

// out is written only on success, so callers can pass the option's own field and keep its former
// value when the text is refused.
bool real_number(const std::string& text, double low, double high, double& out) {
  if (text.empty()) return false;
  // strtod sets errno when a number is out of range but does not clear it on success, so an old
  // error would otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The test of end refuses trailing text such as "1s". isfinite is needed for "nan", which strtod
  // accepts and which would slip past both comparisons, since each is false for it.
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < low || v > high) return false;
  out = v;
  return true;
}

// The member is optional, so an option that was not given stays empty. apply_link_flags relies on
// this to override the settings file only with flags really typed; the default shown in the table
// is not stored from here. The limits must fit an int, because the checked number is cast to one.
Apply integer_into(std::optional<int> Options::*member, long long low, long long high) {
  // The captures are by value because the returned function lives on in the flags table after this
  // call has ended.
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
    // Elsewhere an empty string means the option was not given, as in the tests of port and
    // settings, so an empty value is refused instead of being quietly taken as absent.
    if (v.empty()) {
      hint = "a path";
      return false;
    }
    o.*member = v;
    return true;
  };
}

// Does for the nested MQTT options what text_into does for Options itself, since a pointer to a
// member of Options cannot reach inside its mqtt member. Only emptiness is tested here: a choice
// such as "5" or "3.1.1" for --mqtt-version is stored as typed.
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

// end tells parse_time which side of the range the text stands for: false for --from, true for
// --to, whose date or minute is taken whole. The result is in seconds, and run_decode stretches
// the upper one to its last millisecond, so a stored 60 reaches 60999 ms. When unset, run_decode
// leaves that side open.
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

// For options without a value: the text is ignored and the call cannot fail. It only ever sets the
// member to true, so giving the option twice changes nothing.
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

}  // namespace

// The table is built on the first call and lives until the program ends, so references and
// pointers to its rows stay valid. A null value name marks an option that takes no value, and its
// function ignores the text. The boolean before the function is true on exactly the rows of the
// built-in unit's group. The default column is text for the reader; the functions do not store it.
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
         // The whole text must be one of the three capital letters, so "even" and "n" are refused
         // and the first character is all there is to store.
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
         // Running until stopped is had by leaving the option out: 0 is refused as a value. The
         // upper limit fits a 32-bit long, so the cast below loses nothing.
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
         // Both ends are allowed, from 0 to the 86400 seconds of a day. The field is passed
         // directly because real_number leaves it alone on failure.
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
         // Stored only when given; otherwise the choice is left to console::table_language when a
         // document is printed.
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
         // The range is written as a negated "inside" test so that "nan" is refused: both
         // comparisons are false for it, and the negation turns that into an error. Infinity fails
         // the upper limit, so no separate test for finite numbers is needed.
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
         // One word sets two fields, the kind and whether any kind may occur. check_combination
         // reads both, and then asks for --fault-at or a rate above 0 as well.
         if (!sim::parse_fault(v, o.faults.kind, o.faults.any_kind)) {
           hint = "no-reply, bad-crc, exception, slow, wrong-echo, duplicate, babble or any";
           return false;
         }
         return true;
       }},
      {"--fault-at", kUnit | kSimulate, "N[,N...]", "", kUnitGroup,
       "the requests that fail, counted from 1", true,
       [](Options& o, const std::string& v, std::string& hint) {
         // Set before the loop so that a failure at any item already has its hint. It is therefore
         // filled on success too, and means something only when the function returns false.
         hint = "request numbers counted from 1, e.g. 5 or 3,16";
         size_t start = 0;
         // For "3,16" the first pass takes "3" and moves start to 2, and the second finds no
         // comma, takes "16" and stops. The "<=" matters for "3,": start then equals the size, and
         // the empty item after the comma is still handed to whole_number instead of being
         // dropped.
         while (start <= v.size()) {
           const size_t comma = v.find(',', start);
           const std::string item =
               v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
           long long n;
           if (!tools::whole_number(item, 1, 1000000000000LL, n)) return false;
           // Numbers are added as they are read, so those before a bad item stay in the plan when
           // the function returns false.
           o.faults.at.insert(static_cast<int64_t>(n));
           if (comma == std::string::npos) break;
           start = comma + 1;
         }
         return true;
       }},
      {"--fault-rate", kUnit | kSimulate, "P", "0", kUnitGroup,
       "besides: each request fails with probability P", true,
       [](Options& o, const std::string& v, std::string& hint) {
         // 0 is accepted as a value, but check_combination treats it as no rate at all, so --fault
         // with only "--fault-rate 0" is still turned down there.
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
         // The upper limit is the largest uint32_t, so the cast below keeps every accepted seed as
         // typed.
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
         // Recorded apart because 0 is a valid delay and so cannot stand for "not given". Without
         // this mark site_from_options replaces the delay with one and a half times the timeout:
         // 1000 ms gives 1500.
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
         // Each pass takes one name up to the next newline. For the last one nl is npos, and npos
         // minus at is still larger than what remains, so substr takes the rest of the text. An
         // empty name anywhere, also after a final newline, is refused.
         for (;;) {
           const size_t nl = v.find('\n', at);
           const std::string name = v.substr(at, nl - at);
           if (name.empty()) {
             hint = "a host name";
             return false;
           }
           // Added to the list, not put in its place; names before a refused one remain in it.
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
      {"--snmp-agentx", kPublish, "SOCKET", "the site file's snmp", kOutput,
       "serve VELMORA-MIB and send its notifications as a subagent of the host's snmpd at its "
       "AgentX SOCKET (a path such as /var/agentx/master, or tcp:127.0.0.1:PORT)",
       false, text_into(&Options::snmp_agentx)},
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
      {"--mqtt-names", kPublish, "id|name", "name", kMqtt,
       "signals in topics and payloads by their ASCII ids, or by the unit's own names", false,
       mqtt_into(&mqtt::MqttOptions::names)},
      {"--mqtt-document", kPublish, nullptr, "", kMqtt,
       "publish each unit's whole document too (about 58 KB a cycle)", false,
       [](Options& o, const std::string&, std::string&) { return o.mqtt.document = true; }},
      {"--mqtt-journal", kPublish, "DIR", "--history-dir", kMqtt,
       "keep alarm events waiting for the broker in DIR, across restarts", false,
       mqtt_into(&mqtt::MqttOptions::journal)},
      {"--mqtt-version", kPublish, "5|3.1.1", "5", kMqtt,
       "the MQTT version; 3.1.1 for an older broker (retained and expired commands then less safe)",
       false, mqtt_into(&mqtt::MqttOptions::version)},
      {"--sparkplug", kPublish, "GROUP", "", kMqtt,
       "publish as a Sparkplug B edge node in GROUP (the site's name its node id) instead of "
       "the JSON topics", false, mqtt_into(&mqtt::MqttOptions::sparkplug)},
  };
  return table;
}

// Matches the full name with its dashes, whatever command it belongs to; callers that care must
// test the scope themselves. The pointer is into the static table and must not be freed, and it is
// null for an unknown name.
const Flag* find_flag(const std::string& name) {
  for (const Flag& f : flags())
    if (name == f.name) return &f;
  return nullptr;
}

}  // namespace runner
