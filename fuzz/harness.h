#pragma once
// Shared pieces of the libFuzzer harnesses: a device wired to the stand-in host and an
// in-memory unit, with the plug-in's diagnostic lines kept off the terminal.
#include <cstdio>

#include "device/velmora.h"
#include "host/runtime/driver.h"
#include "tests/support/scripted_link.h"

namespace fuzz {

// Every call prints a diagnostic line; at thousands of inputs a second they would drown the
// fuzzer's own report and slow it down.
inline void quiet_stdout() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("freopen /dev/null");
}

// An invariant the plug-in must keep: broken, the input is saved as a crash.
#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) {       \
      std::fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      __builtin_trap();  \
    }                    \
  } while (0)

struct Rig {
  Velmora device;
  ScriptedLink unit;
  Driver driver{device, unit};
};

}  // namespace fuzz
