/*
 * Wraps mosquitto_lib_init() in call_once, so concurrent callers wait until it has finished.
 */
#include "tools/mqtt/library.h"

#include <mutex>

#include <mosquitto.h>

namespace mqtt {

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace mqtt
