/*
 * Polls a condition against a steady clock, which changes to the system time do not move; the text
 * wait is the same loop over a file.
 */
#include "tests/support/wait.h"

#include <chrono>
#include <thread>

#include "tests/support/temp_dir.h"

namespace test_support {

bool wait_until(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    // One last check, as the condition may have come true since the previous one.
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Rereads the whole file on each check, so a file not there yet just reads as "" and the wait goes
// on.
bool wait_for_text(const std::string& file, const std::string& text, double seconds) {
  return wait_until([&] { return read_file(file).find(text) != std::string::npos; }, seconds);
}

}  // namespace test_support
