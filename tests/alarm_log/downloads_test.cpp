// The downloads' pieces: CSV fields quoted as RFC 4180 asks, and the time range of a request
// read strictly.
#include <string>

#include <gtest/gtest.h>

#include "tools/web/csv_text.h"
#include "tools/web/range_query.h"

// Compares the text helpers behind the downloads with exact strings, then checks the range parser,
// which fills a RangeQuery or gives a reason. A comma, quote, line break or edge space puts a
// field in quotes, with inner quotes doubled; plain, Chinese and empty text passes unchanged.
TEST(CsvText, FieldsAreQuotedWhereTheyWouldBreakARow) {
  const struct {
    const char* text;
    const char* field;
  } cases[] = {
      {"plain", "plain"},
      {"室内机状态机组烟雾告警", "室内机状态机组烟雾告警"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {" padded ", "\" padded \""},
  };
  for (const auto& c : cases) EXPECT_EQ(web::csv_field(c.text), c.field) << c.text;
  EXPECT_EQ(web::csv_row({"a", "b,c", ""}), "a,\"b,c\",\r\n");
  EXPECT_EQ(web::iso_utc(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(web::iso_utc(1797440412345), "2026-12-16T17:00:12.345Z");
  // At one decimal -0.04 rounds to zero, and the minus sign must go too: printf alone would give
  // "-0.0".
  EXPECT_EQ(web::fixed(-0.04, 1), "0.0");
  EXPECT_EQ(web::fixed(26.3, 1), "26.3");
}

TEST(RangeQuery, FromAndToAreMillisecondsWithinACap) {
  const int64_t now = 1797440412345;
  web::RangeQuery q;
  std::string error;
  ASSERT_TRUE(web::parse_range_query("", now, false, q, error)) << error;
  EXPECT_EQ(q.to_ms, now);
  EXPECT_EQ(q.from_ms, now - web::kDayMs);
  ASSERT_TRUE(web::parse_range_query("from=1000&to=2000", now, false, q, error)) << error;
  EXPECT_EQ(q.from_ms, 1000);
  EXPECT_EQ(q.to_ms, 2000);
  ASSERT_TRUE(web::parse_range_query("signal=indoor.return_air_temp_avg&to=5", now, true, q, error));
  EXPECT_EQ(q.signal, "indoor.return_air_temp_avg");
  // A day before 5 is negative, so the default start stops at 0. The 1000 that the previous call
  // left in q is not reused.
  EXPECT_EQ(q.from_ms, 0);

  // A repeated key is refused even when both values agree. 2678400001 is one millisecond past 31
  // days of 86400000.
  const struct {
    const char* query;
    bool with_signal;
  } refused[] = {
      {"from=", false},          {"from=+1", false},           {"from=1.5", false},
      {"from=%201", false},      {"from=1234567890123456", false},
      {"to=1&from=2", false},    {"from=0&to=2678400001", false},
      {"from=1&from=1", false},  {"signal=x", false},          {"from", false},
      {"from=%zz", false},       {"", true},                   {"signal=", true},
  };
  for (const auto& r : refused) {
    // Cleared so that a message left by the previous row cannot pass for this one's.
    error.clear();
    EXPECT_FALSE(web::parse_range_query(r.query, now, r.with_signal, q, error)) << r.query;
    EXPECT_FALSE(error.empty()) << r.query;
  }
  // Exactly the cap is allowed.
  EXPECT_TRUE(web::parse_range_query("from=0&to=2678400000", now, false, q, error)) << error;
}
