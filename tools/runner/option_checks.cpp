/*
 * Judges a command line once its words have been sorted into options and leftovers.
 * check_leftovers explains words that look like options but were not taken, with a suggestion
 * drawn from the flags table, and check_combination tests the options and arguments against each
 * other and against the command. Both stop at the first fault, put one message in error and return
 * false, so the order of the tests decides which fault is told.
 */
#include "tools/runner/option_checks.h"

#include <algorithm>

#include "tools/runner/option_flags.h"
#include "tools/site/control_vocabulary.h"

namespace runner {

namespace {

// The option a word names: "--baud" of "--baud=9600".
std::string option_name(const std::string& word) { return word.substr(0, word.find('=')); }

// Edits (insert, delete, change, swap two neighbours) that turn `a` into `b`.
size_t edit_distance(const std::string& a, const std::string& b) {
  // d[i][j] is the cost of turning the first i characters of a into the first j of b. Row 0 and
  // column 0 are pure inserts and deletes, which is why they are filled before the main loops read
  // them.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Two swapped neighbours cost one edit instead of two: "--prot" is at distance 1 from
      // "--port".
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The command's option nearest to a misspelt one (two edits at most), or "".
std::string nearest_option(const std::string& name, const std::string& command) {
  std::string best;
  // One more than the largest distance accepted. As the comparison below is strict, the earlier
  // row of the table wins a tie.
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

}  // namespace

bool check_leftovers(const std::vector<std::string>& left, const std::string& command,
                     std::string& error) {
  for (const std::string& word : left) {
    // CLI11 keeps the "--" that ended the options among the words it did not take.
    if (word.size() < 2 || word[0] != '-' || word == "--") continue;
    // The cut at "=" lets "--mqtt-password=..." match the test below, and it keeps the value out
    // of the message.
    const std::string name = option_name(word);
    if (name == "--mqtt-password") {
      // A password on the command line shows in the process list: never taken from there.
      error = "option --mqtt-password is refused: a password on the command line shows in the "
              "process list; put it in the environment variable VELMORA_MQTT_PASSWORD, or in a "
              "file given with --mqtt-password-file FILE";
    } else if (find_flag(name) != nullptr) {
      error = "option " + name + " does not apply to " + command + see_command(command);
    } else {
      // Only this command's own flags are offered, whereas the lookup above searches the whole
      // table whatever the scope.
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
  // "any" counts as a kind through any_kind, whatever kind holds. A rate of 0 picks no requests,
  // so it counts as not given, here and in the reverse test below.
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
  // control and decode are left out because they take arguments; their own tests follow.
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
  // Only the presence of the words is tested here, not their meaning.
  if (o.command == "control" && o.args.empty()) {
    error = "control needs a command: " + site::control_forms() + see_command("control");
    return false;
  }
  return true;
}

}  // namespace runner
