/*
 * Turns fault names into kinds and back, and decides for each request whether it fails and how. A
 * request fails when its number is in the plan's list or when a random draw falls below the rate.
 * Its kind is then the plan's own, or one picked from the same seeded generator.
 */
#include "tools/simulator/fault_plan.h"

namespace sim {

const char* to_string(Fault fault) {
  switch (fault) {
    case Fault::none: return "none";
    case Fault::no_reply: return "no-reply";
    case Fault::bad_crc: return "bad-crc";
    case Fault::exception: return "exception";
    case Fault::slow: return "slow";
    case Fault::wrong_echo: return "wrong-echo";
    case Fault::duplicate: return "duplicate";
    case Fault::babble: return "babble";
  }
  return "none";
}

// On an unknown name fault keeps its value, but any is already cleared. "none" is refused too,
// although to_string gives it.
bool parse_fault(const std::string& text, Fault& fault, bool& any) {
  any = false;
  if (text == "no-reply") fault = Fault::no_reply;
  else if (text == "bad-crc") fault = Fault::bad_crc;
  else if (text == "exception") fault = Fault::exception;
  else if (text == "slow") fault = Fault::slow;
  else if (text == "wrong-echo") fault = Fault::wrong_echo;
  else if (text == "duplicate") fault = Fault::duplicate;
  else if (text == "babble") fault = Fault::babble;
  else if (text == "any") any = true, fault = Fault::none;
  else return false;
  return true;
}

Fault FaultInjector::next(int64_t request_number) {
  if (!plan_.active()) return Fault::none;
  bool faulty = plan_.at.count(request_number) != 0;
  // The draw lies in [0, 1): with a rate of 0.25, 0.2 fails the request and 0.25 does not.
  if (plan_.rate > 0) {
    // Drawn for every request, so that a seed gives the same faults whatever the list says.
    const bool drawn = std::uniform_real_distribution<double>(0.0, 1.0)(random_) < plan_.rate;
    faulty = faulty || drawn;
  }
  if (!faulty) return Fault::none;
  if (!plan_.any_kind) return plan_.kind;
  static constexpr Fault kKinds[] = {Fault::no_reply, Fault::bad_crc, Fault::exception,
                                     Fault::slow};
  return kKinds[std::uniform_int_distribution<int>(0, 3)(random_)];
}

}  // namespace sim
