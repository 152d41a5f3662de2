#include "tools/runner/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "tools/common/parse.h"

namespace runner {

namespace {

const char kUsage[] =
    "usage:\n"
    "  velmora-host poll     [link] [--settings FILE] [--cycles N] [--interval S] [--json] [--trace]\n"
    "                        [--history FILE] [simulator]\n"
    "  velmora-host control  [link] [--settings FILE] [--trace] [simulator] COMMAND\n"
    "      COMMAND: on | off | return-temp V | return-humidity V | write ADDR VALUE\n"
    "             | write-many ADDR V... | signal JSON | switch TEXT | code N [HEX]\n"
    "  velmora-host decode   [--settings FILE] [--trace] FILE\n"
    "  velmora-host simulate [--link PATH] [--slave ID] [--baud N] [--parity N|E|O] [simulator]\n"
    "link: --port DEV [--baud N] [--parity N|E|O] [--data-bits N] [--stop-bits N] [--slave ID]\n"
    "      [--timeout MS] [--gap MS] [--frames]; --plugin PATH picks the .so\n"
    "simulator (built-in unit, when no --port is given): [--scenario FILE] [--record FILE]\n"
    "      [--line-timing] [--fault no-reply|bad-crc|exception|slow|wrong-echo|any]\n"
    "      [--fault-at N[,N...]] [--fault-rate P] [--seed N] [--slow-ms MS]\n"
    "Options come before the command's own arguments.\n";

enum Scope : unsigned {
  kPoll = 1,
  kControl = 2,
  kDecode = 4,
  kSimulate = 8,
  kUnit = kPoll | kControl,
  kAll = kPoll | kControl | kDecode | kSimulate,
};

unsigned scope_of(const std::string& command) {
  if (command == "poll") return kPoll;
  if (command == "control") return kControl;
  if (command == "decode") return kDecode;
  if (command == "simulate") return kSimulate;
  return 0;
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

struct Flag {
  unsigned scope;
  bool takes_value;
  bool simulator;  // sets up the simulated unit
  // Stores the value; false with the expected form in `hint`.
  std::function<bool(Options&, const std::string&, std::string& hint)> apply;
};

std::function<bool(Options&, const std::string&, std::string&)> integer_into(
    std::optional<int> Options::*member, long long low, long long high) {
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

std::function<bool(Options&, const std::string&, std::string&)> text_into(
    std::string Options::*member) {
  return [member](Options& o, const std::string& v, std::string& hint) {
    if (v.empty()) {
      hint = "a path";
      return false;
    }
    o.*member = v;
    return true;
  };
}

std::function<bool(Options&, const std::string&, std::string&)> switch_on(bool Options::*member) {
  return [member](Options& o, const std::string&, std::string&) {
    o.*member = true;
    return true;
  };
}

const std::map<std::string, Flag>& flags() {
  static const std::map<std::string, Flag> table = {
      {"--port", {kUnit, true, false, text_into(&Options::port)}},
      {"--site", {kUnit | kSimulate, true, false, text_into(&Options::site)}},
      {"--unit", {kControl, true, false, text_into(&Options::unit)}},
      {"--baud", {kUnit | kSimulate, true, false, integer_into(&Options::baud, 50, 4000000)}},
      {"--parity",
       {kUnit | kSimulate, true, false,
        [](Options& o, const std::string& v, std::string& hint) {
          if (v != "N" && v != "E" && v != "O") {
            hint = "N, E or O";
            return false;
          }
          o.parity = v[0];
          return true;
        }}},
      {"--data-bits", {kUnit | kSimulate, true, false, integer_into(&Options::data_bits, 5, 8)}},
      {"--stop-bits", {kUnit | kSimulate, true, false, integer_into(&Options::stop_bits, 1, 2)}},
      {"--slave", {kUnit | kSimulate, true, false, integer_into(&Options::slave, 1, 247)}},
      {"--timeout", {kUnit, true, false, integer_into(&Options::timeout_ms, 1, 60000)}},
      {"--gap", {kUnit, true, false, integer_into(&Options::gap_ms, 0, 60000)}},
      {"--frames", {kUnit | kSimulate, false, false, switch_on(&Options::frames)}},
      {"--plugin", {kUnit | kDecode, true, false, text_into(&Options::plugin)}},
      {"--settings", {kUnit | kDecode, true, false, text_into(&Options::settings)}},
      {"--cycles",
       {kPoll, true, false,
        [](Options& o, const std::string& v, std::string& hint) {
          long long n;
          if (!tools::whole_number(v, 1, 1000000000, n)) {
            hint = "a whole number of cycles, 1 or more";
            return false;
          }
          o.cycles = static_cast<long>(n);
          return true;
        }}},
      {"--interval",
       {kPoll, true, false,
        [](Options& o, const std::string& v, std::string& hint) {
          if (!real_number(v, 0.0, 86400.0, o.interval)) {
            hint = "seconds, e.g. 1 or 0.5";
            return false;
          }
          return true;
        }}},
      {"--json", {kPoll | kDecode, false, false, switch_on(&Options::json)}},
      {"--trace", {kUnit | kDecode, false, false, switch_on(&Options::trace)}},
      {"--history", {kPoll, true, false, text_into(&Options::history)}},
      {"--link", {kSimulate, true, true, text_into(&Options::link)}},
      {"--scenario", {kUnit | kSimulate, true, true, text_into(&Options::scenario)}},
      {"--record", {kUnit | kSimulate, true, true, text_into(&Options::record)}},
      {"--line-timing", {kUnit | kSimulate, false, true, switch_on(&Options::line_timing)}},
      {"--fault",
       {kUnit | kSimulate, true, true,
        [](Options& o, const std::string& v, std::string& hint) {
          if (!sim::parse_fault(v, o.faults.kind, o.faults.any_kind)) {
            hint = "no-reply, bad-crc, exception, slow, wrong-echo or any";
            return false;
          }
          return true;
        }}},
      {"--fault-at",
       {kUnit | kSimulate, true, true,
        [](Options& o, const std::string& v, std::string& hint) {
          hint = "request numbers counted from 1, e.g. 5 or 3,16";
          size_t start = 0;
          while (start <= v.size()) {
            const size_t comma = v.find(',', start);
            const std::string item =
                v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            long long n;
            if (!tools::whole_number(item, 1, 1000000000000LL, n)) return false;
            o.faults.at.insert(static_cast<long>(n));
            if (comma == std::string::npos) break;
            start = comma + 1;
          }
          return true;
        }}},
      {"--fault-rate",
       {kUnit | kSimulate, true, true,
        [](Options& o, const std::string& v, std::string& hint) {
          if (!real_number(v, 0.0, 1.0, o.faults.rate)) {
            hint = "a probability 0..1, e.g. 0.01";
            return false;
          }
          return true;
        }}},
      {"--seed",
       {kUnit | kSimulate, true, true,
        [](Options& o, const std::string& v, std::string& hint) {
          long long n;
          if (!tools::whole_number(v, 0, 4294967295LL, n)) {
            hint = "a whole number 0..4294967295";
            return false;
          }
          o.faults.seed = static_cast<uint32_t>(n);
          return true;
        }}},
      {"--slow-ms",
       {kUnit | kSimulate, true, true,
        [](Options& o, const std::string& v, std::string& hint) {
          long long n;
          if (!tools::whole_number(v, 0, 600000, n)) {
            hint = "milliseconds 0..600000";
            return false;
          }
          o.faults.slow_ms = static_cast<int>(n);
          return true;
        }}},
  };
  return table;
}

}  // namespace

const char* usage() { return kUsage; }

bool parse_options(const std::vector<std::string>& argv, Options& o, std::string& error) {
  const std::string see = "; run 'velmora-host help' for the usage";
  if (argv.empty()) {
    error = "no command given: use poll, control, decode or simulate" + see;
    return false;
  }
  o.command = argv[0];
  if (o.command == "help" || o.command == "--help" || o.command == "-h") {
    o.command = "help";
    return true;
  }
  const unsigned scope = scope_of(o.command);
  if (scope == 0) {
    error = "unknown command '" + o.command + "': use poll, control, decode or simulate" + see;
    return false;
  }
  size_t i = 1;
  for (; i < argv.size(); ++i) {
    std::string word = argv[i];
    if (word == "--") {
      ++i;
      break;
    }
    if (word.size() < 3 || word.compare(0, 2, "--") != 0) break;  // the arguments begin
    std::string value;
    bool inline_value = false;
    const size_t equals = word.find('=');
    if (equals != std::string::npos) {
      value = word.substr(equals + 1);
      word = word.substr(0, equals);
      inline_value = true;
    }
    if (word == "--help") {
      o.command = "help";
      return true;
    }
    const auto it = flags().find(word);
    if (it == flags().end()) {
      error = "unknown option " + word + " for " + o.command + see;
      return false;
    }
    const Flag& flag = it->second;
    if ((flag.scope & scope) == 0) {
      error = "option " + word + " does not apply to " + o.command + see;
      return false;
    }
    if (flag.takes_value && !inline_value) {
      if (i + 1 >= argv.size()) {
        error = "option " + word + " needs a value" + see;
        return false;
      }
      value = argv[++i];
    } else if (!flag.takes_value && inline_value) {
      error = "option " + word + " takes no value" + see;
      return false;
    }
    std::string hint;
    if (!flag.apply(o, value, hint)) {
      error = "option " + word + " '" + value + "' is not valid: give " + hint;
      return false;
    }
    if (flag.simulator) o.simulator_options = true;
  }
  o.args.assign(argv.begin() + static_cast<long>(i), argv.end());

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
  if (o.command == "poll" && !o.args.empty()) {
    error = "poll takes no arguments, found '" + o.args[0] + "'" + see;
    return false;
  }
  if (o.command == "simulate" && !o.args.empty()) {
    error = "simulate takes no arguments, found '" + o.args[0] + "'" + see;
    return false;
  }
  if (o.command == "decode" && o.args.size() != 1) {
    error = o.args.empty() ? "decode needs the FILE to decode: a record or a history file"
                           : "decode takes one FILE, found " + std::to_string(o.args.size()) +
                                 " arguments" + see;
    return false;
  }
  if (o.command == "control" && o.args.empty()) {
    error = "control needs a command: on, off, return-temp V, return-humidity V, write ADDR "
            "VALUE, write-many ADDR V..., signal JSON, switch TEXT or code N [HEX]";
    return false;
  }
  return true;
}

}  // namespace runner
