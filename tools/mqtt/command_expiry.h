#pragma once
#include <chrono>
#include <string>

#include <json/json.h>

// A command may say until when it is worth running: "expires": "2024-05-01T12:00:00Z" (UTC,
// optional milliseconds). One that arrives later is refused, not run; a command stuck in a bridge
// for an hour must not switch a unit when it finally comes.
namespace mqtt {

// True when `expires` (the member's value, already read by the command reader) is such a time
// and has not passed at `now`; false with the reason otherwise. Any year up to 9999 is a time:
// compared in milliseconds, so a far future never overflows into the past.
// `at` is the time read, to the millisecond.
bool expiry_allows(const Json::Value& expires, std::chrono::system_clock::time_point now,
                   std::chrono::system_clock::time_point& at, std::string& why);

}  // namespace mqtt
