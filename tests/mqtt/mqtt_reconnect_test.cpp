// The first wait before reconnecting to a lost broker is drawn per gateway, so that a fleet that
// lost one broker together does not come back in the same second.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tools/mqtt/reach.h"

namespace {

TEST(MqttReconnect, TheFirstWaitSpreadsOverItsRangeAndKeepsItsBounds) {
  struct Case {
    int min_s;
    int max_s;
    int low;   // the shortest wait a draw may give
    int high;  // the longest
  };
  const std::vector<Case> cases = {
      {1, 10, 1, 3},   // the gateway's defaults
      {2, 10, 2, 6},
      {1, 2, 1, 2},    // the cap wins over three times the least
      {5, 5, 5, 5},    // no room: no spread
      {0, 10, 1, 3},   // never a wait of no time: a broker refusing at once is not hammered
      {4, 1, 4, 4},    // a cap below the least leaves the least
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.min_s) + ".." + std::to_string(c.max_s));
    std::set<int> seen;
    for (uint32_t draw : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 1000003u, 4294967295u}) {
      const int s = mqtt::reconnect_base_s(c.min_s, c.max_s, draw);
      EXPECT_GE(s, c.low);
      EXPECT_LE(s, c.high);
      seen.insert(s);
    }
    // Consecutive draws reach every second of the range: the spread is the range's whole width.
    EXPECT_EQ(seen.size(), static_cast<size_t>(c.high - c.low + 1));
    EXPECT_EQ(*seen.begin(), c.low);
    EXPECT_EQ(*seen.rbegin(), c.high);
  }
}

}  // namespace
