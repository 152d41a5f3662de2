#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <json/json.h>

#include "signals/document.h"
#include "signals/record.h"

namespace signals {

// The signal document of one unit and everything kept with it: the document, the lock that
// guards it, the stamp of the record it was built from, its text as code 801 last wrote it,
// whether its address is out (code 803), and the writer that fills it. The rules between them:
// - the document is rebuilt only when the record's stamp changes (a completed cycle or a cache
//   load), from a copy of the record taken under the record's own lock;
// - the text is written once per build and copied out under the document lock, so a rebuild on
//   another thread never hands out half of one document and half of the next;
// - while the address is out the caller may change the document through it: the text is written
//   afresh on every request and the writer finds its members again, until the next build ends
//   the loan.
// Locks: the document lock first, the record's lock inside it (in the stamp and copy callbacks);
// the document lock is never held across a call into the host.
class DocumentCache {
 public:
  // What a build was made from: the cycle's time, and the count of cycles completed or cache
  // images accepted (a cycle that completes within the second of the last build has the same
  // time and must still renew the document).
  struct Stamp {
    boost::posix_time::ptime time;  // not-a-date-time until the first cycle
    uint64_t cycles = 0;
    bool operator==(const Stamp& o) const { return time == o.time && cycles == o.cycles; }
  };

  // Builds the document unless it was built from the record `stamp()` names; `copy()` returns the
  // record as it stands. Both run under the document lock.
  template <typename StampFn, typename CopyFn>
  void refresh(StampFn&& stamp, CopyFn&& copy) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Stamp now = stamp();
    if (now == built_) return;
    built_ = now;
    const Velmora_Data_t record = copy();
    rebuild(record);
  }

  // The document's compact JSON text into `out` (code 801). `ret_len` is the text's length;
  // -1 and nothing copied when it does not fit in `out_len` bytes.
  int copy_text(void* out, int out_len, int& ret_len);

  // The document's address for a caller who may change the document through it (code 803),
  // until the next build.
  Json::Value* lend();

  // For a reader of the document in place: hold mutex() while reading it.
  const Json::Value& document() const { return document_; }
  std::mutex& mutex() const { return mutex_; }
  // The cycle time of the record the document was last built from.
  boost::posix_time::ptime built_time() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return built_.time;
  }

 private:
  void rebuild(const Velmora_Data_t& record);  // under mutex_

  mutable std::mutex mutex_;
  Json::Value document_;
  Stamp built_;
  DocumentWriter writer_;
  std::string text_;         // valid only while text_valid_
  bool text_valid_ = false;  // never while the address is out
  bool lent_ = false;
};

}  // namespace signals
