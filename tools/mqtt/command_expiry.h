#pragma once
#include <chrono>
#include <string>

// A command may say until when it is worth running: "expires": "2024-05-01T12:00:00Z" (UTC,
// optional milliseconds). One that arrives later is refused, not run; a command stuck in a bridge
// for an hour must not switch a unit when it finally comes.
namespace mqtt {

// Takes the "expires" member out of the JSON command in `payload` (the rest is read as a command
// as before). False, with the reason, when it has passed at `now` or is not such a time. A
// payload that is not a JSON object is left as it is for the command reader to refuse.
bool take_expiry(std::string& payload, std::string& why,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace mqtt
