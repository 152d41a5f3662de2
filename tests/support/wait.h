#pragma once
#include <functional>
#include <string>

namespace test_support {

// Checks `done` every 10 ms until it holds (true) or `seconds` have passed (false). The seconds
// only keep a broken test from hanging: generous, so that a loaded machine never reaches them.
bool wait_until(const std::function<bool()>& done, double seconds = 30);

// Waits until the file holds `text` (a program's log or stderr written as it runs).
bool wait_for_text(const std::string& file, const std::string& text, double seconds = 30);

}  // namespace test_support
