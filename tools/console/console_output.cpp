/*
 * Prints a site's unit events: completed documents as NDJSON or a table on one stream, summaries,
 * alarms and command results on the other. handle builds an event's message in a local buffer,
 * sends a document through print_document first, writes the message in one go and then tells the
 * observer. Link statistics are only stored as they arrive; print_table turns the latest set per
 * unit into text once the site has stopped. The mutex covers the unit order, those statistics and
 * the count of lost documents, but not the streams or settings, so the settings belong before the
 * first event.
 */
#include "tools/console/console_output.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "tools/console/journal_lines.h"
#include "tools/console/table_view.h"
#include "tools/site/unit_sink.h"

namespace console {

std::string ConsoleOutput::iso_time(WallClock::time_point time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms.count() % 1000));
  return text;
}

std::string ConsoleOutput::json_line(const std::string& site, const UnitEvent& e) {
  // Site and unit names are restricted to letters, digits and _ . - : nothing to escape.
  std::string line;
  const size_t document = e.document ? e.document->size() : 0;
  line.reserve(document + site.size() + e.unit.size() + 96);
  line += "{\"site\":\"";
  line += site;
  line += "\",\"unit\":\"";
  line += e.unit;
  line += "\",\"cycle\":";
  line += std::to_string(e.cycle);
  line += ",\"time\":\"";
  line += iso_time(e.time);
  line += "\",\"document\":";
  // A missing and an empty document both become null, which keeps the line valid JSON.
  if (document == 0) {
    line += "null";
  } else {
    size_t length = document;
    // A newline before the closing brace would split the NDJSON record in two, so the document's
    // final one is dropped.
    if ((*e.document)[length - 1] == '\n') --length;
    line.append(*e.document, 0, length);
  }
  line += "}\n";
  return line;
}

std::string ConsoleOutput::unit_prefix(const UnitEvent& e) const {
  return single_ ? std::string() : "unit " + e.unit + " ";
}

void ConsoleOutput::handle(const UnitEvent& e) {
  char text[160];
  // Each stderr line is written at once: the lines' own notices on other threads never split it.
  std::ostringstream err;
  switch (e.kind) {
    case UnitEvent::Kind::cycle_completed:
      // The document goes out before the summary, and even when summaries are off.
      print_document(e);
      if (!show_cycles_) break;
      std::snprintf(text, sizeof text, "completed, %d request%s, %d error%s, %.3f s", e.requests,
                    e.requests == 1 ? "" : "s", e.errors, e.errors == 1 ? "" : "s", e.seconds);
      err << unit_prefix(e) << "cycle " << e.cycle << ": " << text << '\n';
      break;
    case UnitEvent::Kind::cycle_broken: {
      if (!show_cycles_) break;
      std::snprintf(text, sizeof text, "%d request%s, %d error%s, %.3f s", e.requests,
                    e.requests == 1 ? "" : "s", e.errors, e.errors == 1 ? "" : "s", e.seconds);
      err << unit_prefix(e) << "cycle " << e.cycle << ": ";
      // With 5 requests, 1 error and the reason "timeout" the line reads "broken at request 5
      // (timeout), 5 requests, 1 error". A stop, or a break without errors, gives the reason
      // alone.
      if (e.reason == "stopped" || e.errors == 0)
        err << e.reason << ", ";
      else
        err << "broken at request " << e.requests << " (" << e.reason << "), ";
      err << text << '\n';
      break;
    }
    case UnitEvent::Kind::alarm:
      err << unit_prefix(e) << "alarm " << (e.raised ? "raised: " : "cleared: ")
           << e.alarm_name << " (" << e.alarm_id << ", seq " << e.seq << ")" << '\n';
      break;
    case UnitEvent::Kind::control_result:
      if (!show_commands_) break;
      err << "unit " << e.unit << " control " << e.command << ": status " << e.status
           << (e.confirmed ? ", confirmed" : ", not confirmed")
           << (e.reason.empty() ? "" : ": " + e.reason) << '\n';
      break;
    case UnitEvent::Kind::link_stats: {
      std::lock_guard<std::mutex> lock(mutex_);
      // A unit that set_units did not name gets its rows after the known ones, in order of first
      // report.
      if (std::find(order_.begin(), order_.end(), e.unit) == order_.end())
        order_.push_back(e.unit);
      // The newest statistics replace the unit's previous ones; only a pointer changes hands under
      // the lock.
      tables_[e.unit] = e.link;
      break;
    }
    // Said once each; the unit is polled and published all along.
    case UnitEvent::Kind::history_failed:
      err << "velmora-host: " << (single_ ? "" : "unit " + e.unit + ": ") << "history not stored: "
          << e.reason << "; polling goes on and storing is tried again every "
          << site::UnitSink::kHistoryRetry.count() << " s; free some space"
          << (single_ ? " or give --history another file\n" : "\n");
      break;
    case UnitEvent::Kind::history_resumed:
      err << journal_prefix(kNotice) << "velmora-host: " << (single_ ? "" : "unit " + e.unit + ": ")
          << "history stored again\n";
      break;
    case UnitEvent::Kind::online:
    case UnitEvent::Kind::offline:
      break;  // the line itself says so on stderr, once
    case UnitEvent::Kind::unit_added:
    case UnitEvent::Kind::unit_removed:
      break;  // the reload says so on stderr, once for the whole site
  }
  const std::string line = err.str();
  // Events with nothing to say, such as link statistics, leave the buffer empty and write nothing.
  if (!line.empty()) err_ << line << std::flush;
  // Runs after the output, so the observer finds this cycle already written.
  if (observer_ && (e.kind == UnitEvent::Kind::cycle_completed ||
                    e.kind == UnitEvent::Kind::cycle_broken))
    observer_(e.cycle);
}

void ConsoleOutput::print_document(const UnitEvent& e) {
  // With neither --json nor --table no document is wanted, so a missing one is not reported
  // either.
  if (!json_ && !table_) return;
  if (!e.document) {
    err_ << "velmora-host: " + unit_prefix(e) + "the device gave no document (code 801 failed)\n"
         << std::flush;
    return;
  }
  if (json_) {
    // One write per line: the plug-in's own lines on other threads never split it.
    std::string line;
    if (single_) {
      line = *e.document;
      // The document may come without a final newline, and the next one must start on its own
      // line.
      if (line.empty() || line.back() != '\n') line += '\n';
    } else {
      line = json_line(site_, e);
    }
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
  if (table_) {
    std::string error;
    // The qualified name reaches the free function; a plain print_table would find the member of
    // this class and stop there.
    if (!console::print_table(*e.document, out_, error, language_))
      err_ << "velmora-host: no table of this document: " + error + "\n" << std::flush;
  }
  out_.flush();
  // A stream that has failed stays failed, so the flag limits the callback to the first time.
  if (!out_.good() && !lost_output_) {
    lost_output_ = true;
    if (output_lost_) output_lost_();
  }
}

void ConsoleOutput::dropped(long count) {
  std::lock_guard<std::mutex> lock(mutex_);
  lost_ += count;
}

long ConsoleOutput::documents_lost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lost_;
}

void ConsoleOutput::print_table(std::ostream& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // One unit: no unit column, as the one-unit runner prints it.
  int width = single_ ? 0 : 4;
  if (!single_)
    for (const std::string& unit : order_) width = std::max(width, static_cast<int>(unit.size()));
  // Both formats take the same arguments. "%.*s" uses the width 0 as a precision and prints none
  // of the name; "%-*s" pads the name to the longest one, at least 4 for the heading "unit".
  const char* format_head = single_ ? "%.*s%-18s %8s %8s %8s %8s %10s %6s %12s\n"
                                    : "%-*s %-18s %8s %8s %8s %8s %10s %6s %12s\n";
  const char* format_row = single_ ? "%.*s%-18s %8ld %8ld %8ld %8ld %10ld %6ld %12s\n"
                                   : "%-*s %-18s %8ld %8ld %8ld %8ld %10ld %6ld %12s\n";
  char line[240];
  std::snprintf(line, sizeof line, format_head, width, "unit", "block", "requests", "replies",
                "timeouts", "crc", "exceptions", "other", "last rtt ms");
  out << line;
  for (const std::string& unit : order_) {
    const auto table = tables_.find(unit);
    // A unit that set_units named but that has not reported gets no rows.
    if (table == tables_.end() || !table->second) continue;
    for (const BlockStats& r : *table->second) {
      char rtt[32] = "-";
      if (r.last_rtt_ms >= 0) std::snprintf(rtt, sizeof rtt, "%.1f", r.last_rtt_ms);
      std::snprintf(line, sizeof line, format_row, width, unit.c_str(), r.name.c_str(),
                    r.requests, r.replies, r.timeouts, r.crc_errors, r.exceptions,
                    r.other_errors, rtt);
      out << line;
    }
  }
  out.flush();
}

}  // namespace console
