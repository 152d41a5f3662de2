// velmora-host decode: records given back to the device as a host's cache does, and their
// documents printed.
#include <iostream>

#include "tools/history/history_file.h"
#include "tools/runner/commands.h"
#include "tools/runner/session.h"

namespace runner {

int run_decode(const Options& o) {
  const std::string& path = o.args.at(0);
  history::Contents contents;
  std::string error;
  if (!history::read_file(path, contents, error)) return fail(2, error + "; check the FILE path");
  if (contents.records.empty())
    return fail(2, path + " holds " + std::to_string(contents.torn_bytes) +
                       " bytes, less than one 839-byte record: give a record or a history file");
  Session session;
  if (const int rc = session.open(o, Session::kDevice)) return rc;

  for (size_t i = 0; i < contents.records.size(); ++i) {
    const history::Record& record = contents.records[i];
    if (!session.device().LoadFromCache(record.data(), static_cast<int>(record.size())))
      return fail(1, "the device refused record " + std::to_string(i + 1) + " of " + path);
    std::string document;
    if (!session.fetch_document(document))
      return fail(1, "the device gave no document for record " + std::to_string(i + 1));
    print_document(o, document);
  }
  if (contents.torn_bytes != 0)
    return fail(1, path + " ends in a torn record: " + std::to_string(contents.torn_bytes) +
                       " bytes after record " + std::to_string(contents.records.size()) +
                       " were not decoded; the records before them are whole");
  std::cerr << "velmora-host: decoded " << contents.records.size() << " record"
            << (contents.records.size() == 1 ? "" : "s") << " of " << path << std::endl;
  return 0;
}

}  // namespace runner
