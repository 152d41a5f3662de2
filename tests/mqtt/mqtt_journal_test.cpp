// The MQTT journal read back at start: whatever a crash, a full disk or a hostile hand left in
// the file, the start goes on with what can be read; only this site's own topics come back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "tests/mqtt/broker.h"
#include "tools/mqtt/alarm_journal.h"

namespace {

using mqtt_test::TempDir;

// The filter handed to open(): exactly these two topics count as the site's own. The same unit's
// control/set and room-2's topics are therefore foreign in the cases below.
bool own(const std::string& topic) {
  return topic == "velmora/room-1/ac1/alarm" || topic == "velmora/room-1/ac1/control/result";
}

// Topic and payload are pasted in unescaped, so a quote or backslash in either would change the
// line's JSON.
std::string entry(uint64_t serial, const std::string& topic, const std::string& payload = "{}") {
  return R"({"serial":)" + std::to_string(serial) + R"(,"topic":")" + topic +
         R"(","payload":")" + payload + "\"}\n";
}

const std::string kAlarm = "velmora/room-1/ac1/alarm";

TEST(MqttJournal, ReadsWhatItCanSkipsTheRestAndKeepsOnlyOwnTopics) {
  // The brackets balance, so depth alone sets this line apart from well-formed JSON.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']') + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<uint64_t> waiting;  // serials given back, in order
    size_t skipped;
    size_t foreign;
    // One above the highest serial counted. Foreign entries count and skipped lines do not: serial
    // 9 on a foreign topic gives 10, while the cut-off serial 4 leaves it at 4.
    uint64_t next;
  };
  // In the first case "done" 4 takes entry 4 away, so 5 and 6 wait and 7 is next. The NUL case
  // passes its length, 12, because a plain C string would end at the NUL. In the last case 2^64-1
  // plus one would wrap to 0, so both lines holding it are skipped and 7 leads to 8.
  const std::vector<Case> cases = {
      {"entries and acknowledgements",
       "{\"next\":4}\n" + entry(4, kAlarm) + entry(5, "velmora/room-1/ac1/control/result") +
           "{\"done\":4}\n" + entry(6, kAlarm),
       {5, 6}, 0, 0, 7},
      {"a line nested 100 000 deep among good ones", entry(1, kAlarm) + deep + entry(2, kAlarm),
       {1, 2}, 1, 0, 3},
      {"garbage, a non-object, a wrong type and a last line cut short",
       entry(1, kAlarm) + "not json\n[1,2]\n{\"serial\":\"2\",\"topic\":\"x\",\"payload\":\"\"}\n" +
           entry(3, kAlarm) + R"({"serial":4,"topic":"velmora/room-1/ac1/al)",
       {1, 3}, 4, 0, 4},
      {"trailing text and a NUL byte",
       entry(1, kAlarm).substr(0, entry(1, kAlarm).size() - 1) + " x\n" +
           std::string("{\"done\":1}\0\n", 12) + entry(2, kAlarm),
       {2}, 2, 0, 3},
      {"topics not this site's own are dropped, their serials still counted",
       entry(1, "velmora/#") + entry(2, "") + entry(3, "velmora/room-2/ac1/control/set") +
           entry(4, "velmora/room-1/ac1/control/set") + entry(5, kAlarm) +
           entry(9, "ops/replies/r17"),
       {5}, 0, 5, 10},
      {"serials near 2^64 are not believed: nothing wraps into a repeat",
       entry(18446744073709551615u, kAlarm) + "{\"next\":18446744073709551615}\n" +
           entry(7, kAlarm),
       {7}, 2, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.write("site.mqtt-journal", c.text);
    std::vector<uint64_t> serials;
    {
      // The block ends this journal's life before the second one opens the same path.
      mqtt::AlarmJournal journal;
      std::string error;
      ASSERT_TRUE(journal.open(path, own, error)) << error;
      for (const auto& e : journal.waiting()) serials.push_back(e.serial);
      EXPECT_EQ(serials, c.waiting);
      EXPECT_EQ(journal.skipped_lines(), c.skipped);
      EXPECT_EQ(journal.foreign_entries(), c.foreign);
      EXPECT_EQ(journal.next_serial(), c.next);
    }
    // Written again whole: the next start reads the same entries and nothing bad.
    mqtt::AlarmJournal again;
    std::string error;
    ASSERT_TRUE(again.open(path, own, error)) << error;
    std::vector<uint64_t> read_again;
    for (const auto& e : again.waiting()) read_again.push_back(e.serial);
    EXPECT_EQ(read_again, c.waiting);
    EXPECT_EQ(again.skipped_lines() + again.foreign_entries(), 0u);
    // The count must outlive the dropped entries: where serial 9 was foreign, only 5 still waits,
    // yet the next serial stays 10.
    EXPECT_EQ(again.next_serial(), c.next);
  }
}

// A single 300 MB line (sparse: no disk is used) is read past, never held in memory.
TEST(MqttJournal, AHugeLineIsSkippedWithoutBeingHeld) {
  TempDir dir;
  const std::string path = dir.write("site.mqtt-journal", entry(1, kAlarm));
  {
    // Opened without O_TRUNC, so entry 1 stays at the head of the file.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const off_t huge = 300L * 1024 * 1024;
    // The file grows with zero bytes, which hold no newline, so the gap reads as one line.
    ASSERT_EQ(::ftruncate(fd, huge), 0);
    // The leading newline ends the huge line, so that entry 2 stands on a line of its own.
    const std::string tail = "\n" + entry(2, kAlarm);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), huge), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  mqtt::AlarmJournal journal;
  std::string error;
  ASSERT_TRUE(journal.open(path, own, error)) << error;
  ASSERT_EQ(journal.waiting().size(), 2u);
  EXPECT_EQ(journal.waiting()[1].serial, 2u);
  EXPECT_EQ(journal.skipped_lines(), 1u);
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
  // Linux gives ru_maxrss in KiB, as the peak of the whole process so far, earlier tests included.
  // The limit of 200 MiB lies below the line's 300 MiB, so holding the line whole would fail here.
  EXPECT_LT(usage.ru_maxrss, 200L * 1024) << "peak resident KiB";
}

TEST(MqttJournal, AFifoOrFolderIsRefusedAtOnce) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  // Nobody opens the FIFO for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir.path}) {
    mqtt::AlarmJournal journal;
    std::string error;
    EXPECT_FALSE(journal.open(path, own, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  }
}

}  // namespace
