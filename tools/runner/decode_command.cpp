// velmora-host decode: records given back to the device as a host's cache does, and their
// documents printed.
#include <iostream>

#include "tools/history/history_file.h"
#include "tools/runner/commands.h"
#include "tools/runner/session.h"

namespace runner {

int run_decode(const Options& o) {
  const std::string& path = o.args.at(0);
  // Record by record: a year of history decodes in the memory of one record and one document.
  history::Reader reader;
  std::string error;
  if (!reader.open(path, error)) return fail(2, error);
  if (reader.records() == 0)
    return fail(2, path + " holds " + std::to_string(reader.torn_bytes()) +
                       " bytes, less than one 839-byte record: give a record or a history file");
  Session session;
  if (const int rc = session.open(o, Session::kDevice)) return rc;

  history::Record record;
  long long n = 0;
  std::string document;
  while (reader.next(record, error)) {
    ++n;
    if (!session.device().LoadFromCache(record.data(), static_cast<int>(record.size())))
      return fail(1, "the device refused record " + std::to_string(n) + " of " + path);
    if (!session.fetch_document(document))
      return fail(1, "the device gave no document for record " + std::to_string(n));
    print_document(o, document);
    if (stdout_lost()) return 1;
  }
  if (!error.empty()) return fail(1, error);
  if (reader.torn_bytes() != 0)
    return fail(1, path + " ends in a torn record: " + std::to_string(reader.torn_bytes()) +
                       " bytes after record " + std::to_string(reader.records()) +
                       " were not decoded; the records before them are whole");
  std::cerr << "velmora-host: decoded " << reader.records() << " record"
            << (reader.records() == 1 ? "" : "s") << " of " << path << std::endl;
  return 0;
}

}  // namespace runner
