/*
 * Lifts the soft limit on open descriptors to the hard one; if the raise is refused, the old limit
 * is the answer.
 */
#include "tools/common/open_files.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>

namespace tools {

long raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // Clamped, since an unlimited value need not fit a long.
  return static_cast<long>(std::min<rlim_t>(limit.rlim_cur, LONG_MAX));
}

}  // namespace tools
