#pragma once
// What every client of libmosquitto in the gateway needs of the library itself.
#include <cstdio>
#include <exception>

namespace mqtt {

// The library's global set-up, once per process whichever face (JSON or Sparkplug) starts first.
void init_library();

// Nothing may leave a callback into libmosquitto's C code: a throw there ends the gateway. What
// went wrong is said on stderr under the face's name, and the message is lost, not the process.
template <typename Core, typename F>
void guarded_callback(const char* face, void* user, const char* what, F&& f) noexcept {
  try {
    f(static_cast<Core*>(user));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora-host: %s: %s failed: %s\n", face, what, e.what());
  } catch (...) {
    std::fprintf(stderr, "velmora-host: %s: %s failed\n", face, what);
  }
}

}  // namespace mqtt
