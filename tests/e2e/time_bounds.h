#pragma once
// Wall-clock bounds. A plain build holds them (the tests that carry them run alone, labelled
// "timing"); a sanitizer's build runs several times slower, so there what happened is still
// checked, but not how fast.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kTimeBounds = false;
#else
constexpr bool kTimeBounds = true;
#endif

// As EXPECT_LT / EXPECT_LE, skipped under a sanitizer; a message may follow with <<.
#define EXPECT_TIME_LT(a, b) \
  switch (0) case 0: default: if (!kTimeBounds) {} else EXPECT_LT(a, b)
#define EXPECT_TIME_LE(a, b) \
  switch (0) case 0: default: if (!kTimeBounds) {} else EXPECT_LE(a, b)
