#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "host/runtime/link.h"

// An in-memory unit for tests: answers reads from its bit and register images (0 where unset),
// obeys writes, and fails the requests it is told to fail. Every request performed is kept.
class ScriptedLink : public Link {
 public:
  LinkOutcome perform(const SPModbus::Request& request, uint8_t* bits,
                      uint16_t* registers) override;

  // The next performed requests fail with these statuses, in order, one each.
  void fail_next(LinkStatus status) { failures_.push_back(status); }
  // Fail the request with this index (0-based over all requests performed).
  void fail_at(int index, LinkStatus status) { failures_at_[index] = status; }
  // The next write is echoed with this value instead of what was written.
  void echo_next(uint16_t value) { echo_override_.push_back(value); }

  std::map<int, uint8_t> bits;
  std::map<int, uint16_t> registers;
  std::vector<SPModbus::Request> performed;

 private:
  std::deque<LinkStatus> failures_;
  std::map<int, LinkStatus> failures_at_;
  std::deque<uint16_t> echo_override_;
};
