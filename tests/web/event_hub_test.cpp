// The page's event ring: a page that keeps up gets every message in order; one that fell behind
// the ring is told to resync and goes on from the oldest message still held.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/time_bounds.h"
#include "tools/web/event_hub.h"

namespace {

using std::chrono::milliseconds;

std::string message(int n) {
  return "event: cycle\ndata: {\"n\":" + std::to_string(n) + "}\n\n";
}

TEST(EventHub, APageThatKeepsUpGetsEveryMessageInOrder) {
  web::EventHub hub(4);
  uint64_t at = hub.position();
  std::string out;
  for (int n = 0; n < 3; ++n) hub.publish("cycle", "{\"n\":" + std::to_string(n) + "}");
  ASSERT_TRUE(hub.next(at, out, milliseconds(0)));
  EXPECT_EQ(out, message(0) + message(1) + message(2));
  out.clear();
  hub.publish("cycle", "{\"n\":3}");
  ASSERT_TRUE(hub.next(at, out, milliseconds(0)));
  EXPECT_EQ(out, message(3));
}

TEST(EventHub, APageBehindTheRingIsToldToResyncAndGoesOnFromTheOldestHeld) {
  web::EventHub hub(4);
  uint64_t at = hub.position();
  for (int n = 0; n < 10; ++n) hub.publish("cycle", "{\"n\":" + std::to_string(n) + "}");
  std::string out;
  ASSERT_TRUE(hub.next(at, out, milliseconds(0)));
  EXPECT_EQ(out, "event: resync\ndata: {}\n\n" + message(6) + message(7) + message(8) + message(9));
  // Caught up again: the next message comes alone, with no second resync.
  out.clear();
  hub.publish("cycle", "{\"n\":10}");
  ASSERT_TRUE(hub.next(at, out, milliseconds(0)));
  EXPECT_EQ(out, message(10));
}

TEST(EventHub, AWaitingPageIsWokenByAMessageAndReleasedByClose) {
  web::EventHub hub(4);
  uint64_t at = hub.position();
  std::thread publisher([&] {
    std::this_thread::sleep_for(milliseconds(20));
    hub.publish("cycle", "{\"n\":0}");
  });
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(hub.next(at, out, milliseconds(10000)));
  EXPECT_TIME_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(out, message(0));
  publisher.join();
  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(20));
    hub.close();
  });
  out.clear();
  EXPECT_FALSE(hub.next(at, out, milliseconds(10000)));
  EXPECT_TRUE(out.empty());
  closer.join();
}

}  // namespace
