#pragma once
#include <cstdint>
#include <random>
#include <set>
#include <string>

namespace sim {

// How the simulated unit misbehaves on a request.
enum class Fault : uint8_t {
  none,
  no_reply,   // the request goes unanswered
  bad_crc,    // the reply's check sum is spoiled
  exception,  // the unit answers with exception 4 (slave device failure)
  slow,       // the reply comes late, after slow_ms
  wrong_echo, // a write is applied but its reply echoes another value (or quantity); reads
              // are answered as usual
  duplicate,  // a stale reply of the same shape (other data) goes out just before the genuine
              // one, with no silence between them: two answers on the line
  babble,     // instead of answering, the unit sends bytes without end and serves no more
};

const char* to_string(Fault fault);
// "no-reply", "bad-crc", "exception", "slow", "wrong-echo", "duplicate", "babble"; "any" picks one of the first four
// (the faults of the line) for each faulty request.
bool parse_fault(const std::string& text, Fault& fault, bool& any);

struct FaultPlan {
  Fault kind = Fault::none;
  bool any_kind = false;       // a random kind for each faulty request
  std::set<int64_t> at;        // requests served, counted from 1, that fail
  double rate = 0.0;           // besides: each request fails with this probability
  uint32_t seed = 1;
  int slow_ms = 1500;          // delay of a slow reply

  bool active() const { return (kind != Fault::none || any_kind) && (!at.empty() || rate > 0); }
};

// Decides request by request which fault, if any, the unit shows.
class FaultInjector {
 public:
  explicit FaultInjector(const FaultPlan& plan) : plan_(plan), random_(plan.seed) {}
  Fault next(int64_t request_number);

 private:
  FaultPlan plan_;
  std::mt19937 random_;
};

}  // namespace sim
