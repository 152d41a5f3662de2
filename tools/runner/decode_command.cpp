// velmora-host decode: records given back to the device as a host's cache does, and their
// documents printed.
#include <climits>
#include <iostream>

#include "tools/console/table_view.h"
#include "tools/history/day_files.h"
#include "tools/history/history_file.h"
#include "tools/runner/commands.h"
#include "tools/runner/messages.h"
#include "tools/runner/site_run.h"
#include "tools/site/settings_file.h"
#include "tools/site/signal_catalog.h"
#include "tools/site/unit_device.h"
#include "tools/site/unit_sink.h"
#include "tools/web/trend.h"

namespace runner {

namespace {

// The document as code 801 returned it, and the human view with --table.
void print_document(const Options& o, const std::string& document) {
  if (o.json || !o.table) {
    std::cout << document;
    if (document.empty() || document.back() != '\n') std::cout << '\n';
    std::cout << std::flush;
  }
  std::string error;
  const console::Language language = console::table_language(o.language);
  if (o.table && !console::print_table(document, std::cout, error, language))
    std::cerr << "velmora-host: no table of this document: " << error << std::endl;
}

std::string records_word(long long n) {
  return std::to_string(n) + " record" + (n == 1 ? "" : "s");
}

}  // namespace

int run_decode(const Options& o) {
  const std::string& path = o.args.at(0);
  const bool folder = history::is_folder(path);
  const int64_t from_s = o.from_s.value_or(INT64_MIN);
  const int64_t to_s = o.to_s.value_or(INT64_MAX);
  if (from_s > to_s) return fail(2, "--from is later than --to: nothing lies between them");
  std::vector<std::string> files;
  std::string error;
  if (!history::history_files(path, from_s, to_s, files, error)) return fail(2, error);

  // What is given must be a history: a folder of day files, or a file of whole records.
  history::Reader reader;
  if (folder) {
    // Any other folder is a mistake, not an empty history.
    std::vector<history::DayFile> days;
    if (!history::list_days(path, days, error)) return fail(2, error);
    if (days.empty())
      return fail(2, path + " is a directory holding no day files (YYYY-MM-DD.bin): give a "
                            "record, a history file or a unit's history folder");
  } else {
    if (!reader.open(path, error)) return fail(2, error);
    if (reader.records() == 0)
      return fail(2, path + " holds " + std::to_string(reader.torn_bytes()) +
                         " bytes, less than one 839-byte record: give a record or a history file");
  }
  site::UnitSettings settings;
  if (!o.settings.empty() && !site::load_settings(o.settings, settings, error)) return fail(2, error);
  site::PluginHost plugin;
  if (!plugin.load(plugin_path(o), error)) return fail(2, error);
  // The records are the device's only input: no line, no history of its own, no events.
  site::UnitSink sink("unit", [](site::UnitEvent) {});
  sink.set_trace(o.trace ? &std::cout : nullptr, false);
  site::UnitDevice unit;
  if (!unit.create(plugin, sink, settings.data_id, settings.json, error)) return fail(2, error);
  site::DocumentReader documents;

  // Record by record, as the page reads a range: a year of history decodes in the memory of one
  // record and one document. Whole seconds as given, to the last millisecond of --to.
  const int64_t from_ms = from_s <= INT64_MIN / 1000 ? INT64_MIN : from_s * 1000;
  const int64_t to_ms = to_s >= INT64_MAX / 1000 ? INT64_MAX : to_s * 1000 + 999;
  long long decoded = 0;
  std::string document;
  std::string refused;  // why the device stopped the read
  int code = 0;
  web::HistoryRead read;
  const bool ok = web::each_history_record(path, from_ms, to_ms,
      [&](const history::Record& record, const std::string& file, long long n) {
        if (!unit.device->LoadFromCache(record.data(), static_cast<int>(record.size()))) {
          refused = "the device refused record " + std::to_string(n) + " of " + file;
          return false;
        }
        if (!documents.fetch(*unit.device, document)) {
          refused = "the device gave no document for record " + std::to_string(n) + " of " + file;
          return false;
        }
        print_document(o, document);
        ++decoded;
        if (stdout_lost()) {
          code = 1;
          return false;
        }
        return true;
      },
      read, error);
  if (!ok) return fail(1, error);
  if (!refused.empty()) return fail(1, refused);
  if (code != 0) return code;
  if (!read.torn_file.empty())
    return fail(1, read.torn_file + " ends in a torn record: " + std::to_string(read.torn_bytes) +
                       " bytes after record " + std::to_string(read.torn_after) +
                       " were not decoded; the records before them are whole");
  std::cerr << "velmora-host: decoded " << records_word(decoded) << " of " << path
            << (folder ? " (" + std::to_string(files.size()) + " day file" +
                             (files.size() == 1 ? "" : "s") + ")"
                       : std::string())
            << std::endl;
  return 0;
}

}  // namespace runner
