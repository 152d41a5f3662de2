#pragma once
#include <string>

// stderr under systemd: the journal reads a "<N>" at the start of a line as the line's syslog
// priority, so errors, warnings and notices can be told from plain information there; the lines
// a terminal shows every cycle would flood it, so they are left out unless asked for.
namespace console {

// Whether `fd` is the stream systemd connected to the journal: JOURNAL_STREAM names its
// "DEVICE:INODE". A descriptor that was redirected since (a pipe, a file) is not.
bool is_journal_stream(int fd);
// is_journal_stream(2), looked at once for the process.
bool stderr_to_journal();

// The per-cycle lines kept (at debug priority) under the journal: --verbose.
void set_journal_verbose(bool verbose);
bool journal_verbose();

// The priority prefix for stderr: "<3>" and so on under the journal, "" elsewhere.
std::string journal_prefix(int priority);

enum Priority { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };
// The priority of one stderr line (without its newline), by what it says; kDebug for the
// per-cycle lines (cycle summaries).
int line_priority(const std::string& line);
// The line as it goes to the journal: prefixed with its priority (a line that carries one
// already is left as it is), or "" for a per-cycle line unless `verbose`.
std::string journal_line(const std::string& line, bool verbose);

}  // namespace console
