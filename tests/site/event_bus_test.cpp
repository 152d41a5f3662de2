// The event bus: a stalled output loses old documents, never an alarm, and never holds up the
// publisher; a quick output beside it sees everything.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/time_bounds.h"

#include "tests/support/event_recorder.h"
#include "tools/site/event_bus.h"

namespace {

using site::UnitEvent;

// Records what it is handed; while `hold` is set it blocks in handle() like a stalled broker.
class Recorder : public test_support::EventRecorder {
 public:
  void handle(const UnitEvent& e) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      entered_ = true;
      entered_cv_.notify_all();
      release_.wait(lock, [this] { return !hold_; });
    }
    EventRecorder::handle(e);
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hold_ = false;
    }
    release_.notify_all();
  }
  void wait_entered() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_cv_.wait(lock, [this] { return entered_; });
  }
  // What it saw, in order: "doc" or "alarm" and the cycle's number.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const UnitEvent& e : events())
      out.push_back((e.kind == UnitEvent::Kind::cycle_completed ? "doc" : "alarm") +
                    std::to_string(e.cycle));
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable release_, entered_cv_;
  bool hold_ = false;
  bool entered_ = false;
};

UnitEvent event(UnitEvent::Kind kind, long n) {
  UnitEvent e;
  e.kind = kind;
  e.unit = "u";
  e.cycle = n;
  return e;
}

}  // namespace

TEST(EventBus, StalledOutputDropsOldestDocumentsNeverAlarms) {
  auto slow = std::make_shared<Recorder>();
  auto quick = std::make_shared<Recorder>();
  site::EventBus bus;
  bus.add(slow, 4);
  bus.add(quick, 1000);
  bus.start();

  slow->hold();
  bus.publish(event(UnitEvent::Kind::cycle_completed, 0));  // taken, then stuck in handle()
  slow->wait_entered();
  const auto start = std::chrono::steady_clock::now();
  // docs 1..10 with an alarm after docs 3 and 7; the slow queue holds 4, so it ends up with
  // alarm3, alarm7, doc9, doc10.
  for (long n = 1; n <= 10; ++n) {
    bus.publish(event(UnitEvent::Kind::cycle_completed, n));
    if (n == 3 || n == 7) bus.publish(event(UnitEvent::Kind::alarm, n));
  }
  // Then more alarms than the queue holds: none may be lost, the queue grows.
  for (long n = 11; n <= 16; ++n) bus.publish(event(UnitEvent::Kind::alarm, n));
  bus.publish(event(UnitEvent::Kind::cycle_completed, 17));  // nothing older may go: this goes
  EXPECT_TIME_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

  slow->release();
  bus.stop();

  const std::vector<std::string> all = {"doc0",    "doc1",    "doc2",    "doc3",   "alarm3",
                                        "doc4",    "doc5",    "doc6",    "doc7",   "alarm7",
                                        "doc8",    "doc9",    "doc10",   "alarm11", "alarm12",
                                        "alarm13", "alarm14", "alarm15", "alarm16", "doc17"};
  EXPECT_EQ(quick->seen(), all);
  EXPECT_EQ(quick->told_dropped(), 0);
  EXPECT_EQ(bus.dropped(1), 0);

  // The slow output: every alarm in order; docs 9 and 10 fitted until alarms 11 and 12 took
  // their places; a count that makes up the difference.
  const std::vector<std::string> kept = {"doc0",    "alarm3",  "alarm7",  "alarm11", "alarm12",
                                         "alarm13", "alarm14", "alarm15", "alarm16"};
  EXPECT_EQ(slow->seen(), kept);
  EXPECT_EQ(slow->told_dropped(), 11);
  EXPECT_EQ(bus.dropped(0), 11);
  EXPECT_EQ(slow->seen().size() + static_cast<size_t>(slow->told_dropped()), all.size());
}

TEST(EventBus, StopHandsOverEverythingQueued) {
  auto out = std::make_shared<Recorder>();
  site::EventBus bus;
  bus.add(out, 64);
  out->hold();
  bus.start();
  for (long n = 1; n <= 50; ++n) bus.publish(event(UnitEvent::Kind::cycle_completed, n));
  out->release();
  bus.stop();
  EXPECT_EQ(out->seen().size(), 50u);
  EXPECT_EQ(out->seen().back(), "doc50");
  bus.stop();  // again: nothing happens
}

// A line holds its cycle's events so that each output is woken once for them, when the outermost
// hold ends: everything arrives, in the order it was published. (An output already awake may take
// a held event early: the hold saves wake-ups, it does not delay delivery.) Without a hold each
// event wakes its output at once (wait_idle would never return otherwise).
TEST(EventBus, EventsPublishedUnderAHoldAreHandedOverInOrderWhenItEnds) {
  auto out = std::make_shared<Recorder>();
  site::EventBus bus;
  bus.add(out, 64);
  bus.start();
  bus.hold();
  bus.hold();
  bus.publish(event(UnitEvent::Kind::cycle_completed, 1));
  bus.publish(event(UnitEvent::Kind::alarm, 1));
  bus.release();  // the inner hold: the outer still holds
  bus.publish(event(UnitEvent::Kind::cycle_completed, 2));
  bus.release();
  bus.wait_idle();
  EXPECT_EQ(out->seen(), (std::vector<std::string>{"doc1", "alarm1", "doc2"}));
  bus.publish(event(UnitEvent::Kind::alarm, 3));
  bus.wait_idle();
  EXPECT_EQ(out->seen().size(), 4u);
  bus.stop();
}
