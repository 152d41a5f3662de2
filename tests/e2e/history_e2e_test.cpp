// velmora-host with a history folder: poll keeps a file a day per unit, and decode reads a unit's
// folder across days and a range of it.
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "signals/record.h"

using e2e::documents;
using e2e::host;

namespace {

std::string utc_day(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// The record with its stamp set to "YYYY-MM-DD HH:MM:SS".
std::string stamped(std::string record, const std::string& when) {
  std::tm tm{};
  EXPECT_NE(strptime(when.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr) << when;
  const velmora::RecordTime stamp{static_cast<uint16_t>(tm.tm_year + 1900),
                                  static_cast<uint8_t>(tm.tm_mon + 1),
                                  static_cast<uint8_t>(tm.tm_mday), static_cast<uint8_t>(tm.tm_hour),
                                  static_cast<uint8_t>(tm.tm_min), static_cast<uint8_t>(tm.tm_sec)};
  std::memcpy(&record[velmora::kTimeStampOffset], &stamp, sizeof stamp);
  return record;
}

// velmora-host in UTC, so that the records' local stamps read as the UTC times they were given.
e2e::Result host_utc(std::vector<std::string> args) {
  args.insert(args.begin(), VELMORA_HOST_BIN);
  return e2e::run(args, 30, e2e::clean_environment({"TZ=UTC"}));
}

}  // namespace

TEST(HistoryFolder, PollKeepsAFileADayAndDecodeReadsTheFolder) {
  e2e::TempDir dir;
  const std::string root = dir.file("history");
  const std::time_t before = std::time(nullptr);
  const auto r = host({"poll", "--cycles", "3", "--interval", "0", "--history-dir", root});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::time_t after = std::time(nullptr);
  // (A run across midnight splits its records over two days.)
  if (utc_day(before) == utc_day(after)) {
    struct stat st {};
    ASSERT_EQ(stat((root + "/unit/" + utc_day(before) + ".bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3 * velmora::kRecordSize);
  }

  const auto all = host({"decode", root + "/unit"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(documents(all.out).size(), 3u);
  EXPECT_NE(all.err.find("decoded 3 records of " + root + "/unit"), std::string::npos) << all.err;

  // A range past today holds none.
  const auto none = host({"decode", root + "/unit", "--from", "2999-01-01"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_TRUE(documents(none.out).empty());
}

TEST(HistoryFolder, DecodeReadsTheDaysOfARangeInOrder) {
  e2e::TempDir dir;
  const std::string one = dir.file("one.bin");
  ASSERT_EQ(host({"poll", "--cycles", "1", "--interval", "0", "--history", one}).exit_code, 0);
  const std::string record = e2e::read_file(one);
  ASSERT_EQ(record.size(), static_cast<size_t>(velmora::kRecordSize));

  const std::string unit = dir.file("crac-1");
  ASSERT_EQ(mkdir(unit.c_str(), 0755), 0);
  dir.write("crac-1/2026-12-14.bin",
            stamped(record, "2026-12-14 10:00:00") + stamped(record, "2026-12-14 11:00:00"));
  dir.write("crac-1/2026-12-15.bin",
            stamped(record, "2026-12-15 09:00:00") + stamped(record, "2026-12-15 18:00:00"));
  dir.write("crac-1/2026-12-16.bin", stamped(record, "2026-12-16 08:00:00"));
  dir.write("crac-1/notes.bin", record);  // not a day file: never read

  struct Case {
    std::vector<std::string> range;
    size_t documents;
    const char* told;
  };
  const Case cases[] = {
      {{}, 5, "(3 day files)"},
      {{"--from", "2026-12-15", "--to", "2026-12-15"}, 2, "(1 day file)"},
      {{"--from", "2026-12-15"}, 3, "(2 day files)"},
      {{"--to", "2026-12-14T10:59"}, 1, "(1 day file)"},
      {{"--from", "2026-12-14T10:30", "--to", "2026-12-15T09:00:00Z"}, 2, "(2 day files)"},
      {{"--from", "2026-12-17"}, 0, "(0 day files)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"decode", unit};
    args.insert(args.end(), c.range.begin(), c.range.end());
    const auto r = host_utc(args);
    const std::string label = args.size() > 2 ? args[2] + " " + args[3] : "whole folder";
    ASSERT_EQ(r.exit_code, 0) << label << ": " << r.err;
    EXPECT_EQ(documents(r.out).size(), c.documents) << label;
    EXPECT_NE(r.err.find(c.told), std::string::npos) << label << ": " << r.err;
  }

  // A range that ends before it starts, or a time in another form, is refused.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--from", "2026-12-16", "--to", "2026-12-15"},
        std::vector<std::string>{"--from", "15/12/2026"},
        std::vector<std::string>{"--to", "2026-12-15T25:00"}}) {
    std::vector<std::string> args{"decode", unit};
    args.insert(args.end(), bad.begin(), bad.end());
    const auto r = host_utc(args);
    EXPECT_EQ(r.exit_code, 2) << bad[1];
    EXPECT_TRUE(documents(r.out).empty()) << bad[1];
  }
}
