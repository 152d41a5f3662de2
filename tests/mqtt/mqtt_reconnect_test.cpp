// The waits before reconnecting to a lost broker are drawn per gateway, so that a fleet that lost
// one broker together does not come back in the same second.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "tools/mqtt/reach.h"

namespace {

TEST(MqttReconnect, TheWaitsSpreadOverTheirRangesAndKeepTheirBounds) {
  struct Case {
    int min_s;
    int max_s;
    int first_low, first_high;  // the first wait a draw may give
    int most_low, most_high;    // the longest
  };
  const std::vector<Case> cases = {
      {1, 10, 1, 3, 5, 10},  // the gateway's defaults
      {2, 10, 2, 6, 5, 10},
      {1, 2, 1, 2, 1, 2},    // the cap wins over three times the least
      {5, 5, 5, 5, 5, 5},    // no room: no spread
      {0, 10, 1, 3, 5, 10},  // never a wait of no time: a broker refusing at once is not hammered
      {4, 1, 4, 4, 4, 4},    // a cap below the least leaves the least
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.min_s) + ".." + std::to_string(c.max_s));
    std::set<int> firsts, mosts;
    std::set<std::pair<int, int>> pairs;
    const uint32_t n = static_cast<uint32_t>((c.first_high - c.first_low + 1) *
                                             (c.most_high - c.most_low + 1));
    for (uint32_t draw = 0; draw < n; ++draw) {
      const mqtt::ReconnectWaits w = mqtt::reconnect_waits(c.min_s, c.max_s, draw);
      EXPECT_GE(w.first_s, c.first_low);
      EXPECT_LE(w.first_s, c.first_high);
      EXPECT_GE(w.most_s, c.most_low);
      EXPECT_LE(w.most_s, c.most_high);
      EXPECT_GE(w.most_s, w.first_s) << "the waits only grow";
      firsts.insert(w.first_s);
      mosts.insert(w.most_s);
      pairs.insert({w.first_s, w.most_s});
    }
    for (uint32_t draw : {1000003u, 4294967295u}) {
      const mqtt::ReconnectWaits w = mqtt::reconnect_waits(c.min_s, c.max_s, draw);
      EXPECT_GE(w.first_s, c.first_low);
      EXPECT_LE(w.most_s, c.most_high);
    }
    // Consecutive draws reach every second of both ranges: the spread is their whole width.
    EXPECT_EQ(firsts.size(), static_cast<size_t>(c.first_high - c.first_low + 1));
    EXPECT_EQ(*firsts.begin(), c.first_low);
    EXPECT_EQ(*firsts.rbegin(), c.first_high);
    EXPECT_EQ(*mosts.begin(), std::max(c.most_low, c.first_low));
    EXPECT_EQ(*mosts.rbegin(), c.most_high);
    EXPECT_GT(pairs.size(), firsts.size() - 1 + mosts.size() - 1) << "the two are drawn apart";
  }
}

}  // namespace
