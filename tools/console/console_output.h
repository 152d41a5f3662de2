#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tools/console/table_view.h"
#include "tools/site/unit_event.h"

namespace console {

using site::BlockStats;
using site::UnitEvent;
using site::WallClock;

// The console as a site's output. With --json, stdout gets one NDJSON line per completed unit
// cycle, {"site":..,"unit":..,"cycle":N,"time":..,"document":<the 801 text, verbatim>}; stderr
// gets each unit's cycle summaries, alarm events and command results, each naming its unit, and
// at the end the link table with a row per unit and block.
class ConsoleOutput : public site::Output {
 public:
  ConsoleOutput(std::string site, bool json, std::ostream& out, std::ostream& err)
      : site_(std::move(site)), json_(json), out_(out), err_(err) {}

  // One unit given by flags prints as the one-unit runner always has: each document as code 801
  // returned it, cycle summaries and alarm events without the unit's name, the table by block.
  void set_single(bool single) { single_ = single; }
  // --table: each completed cycle's signals as the human view, on stdout.
  void set_table(bool table) { table_ = table; }
  // --lang: the table's language.
  void set_language(Language language) { language_ = language; }
  // Command results on stderr (off where the command line reports its own command).
  void set_show_commands(bool show) { show_commands_ = show; }
  // Cycle summaries on stderr (off where a command runs a cycle only to read the document).
  void set_show_cycles(bool show) { show_cycles_ = show; }
  // Called after each cycle's summary line with the unit's cycle number.
  void set_cycle_observer(std::function<void(long cycle)> observer) { observer_ = std::move(observer); }
  // Called once when stdout takes no more (a full disk, a closed pipe): the run has lost output.
  void set_output_lost(std::function<void()> lost) { output_lost_ = std::move(lost); }

  // The table's rows in this order (the site file's), before any event arrives.
  void set_units(const std::vector<std::string>& units) { order_ = units; }

  void handle(const UnitEvent& event) override;
  void dropped(long count) override;

  // After the site has stopped: the link table of every unit, in the order units first reported.
  void print_table(std::ostream& out) const;
  long documents_lost() const;

  // The NDJSON line of a completed cycle, newline included; the document is copied byte for
  // byte (a trailing newline of its own dropped), so it stays exactly what code 801 returned.
  static std::string json_line(const std::string& site, const UnitEvent& event);
  // ISO 8601 in UTC with milliseconds, e.g. 2024-05-01T12:00:00.123Z.
  static std::string iso_time(WallClock::time_point time);

 private:
  std::string unit_prefix(const UnitEvent& event) const;
  void print_document(const UnitEvent& event);

  std::string site_;
  bool json_;
  bool single_ = false;
  bool table_ = false;
  Language language_ = Language::zh;
  bool show_commands_ = true;
  bool show_cycles_ = true;
  bool lost_output_ = false;
  std::function<void(long)> observer_;
  std::function<void()> output_lost_;
  std::ostream& out_;
  std::ostream& err_;
  mutable std::mutex mutex_;
  std::vector<std::string> order_;
  std::map<std::string, std::shared_ptr<const std::vector<BlockStats>>> tables_;
  long lost_ = 0;
};

}  // namespace console
