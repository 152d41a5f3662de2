// velmora-host serve with its history folder on a disk that fills up: the unit goes on being
// polled and published, the failure is said once, and storing resumes by itself once space is
// freed. The disk is a small tmpfs mounted for the test (skipped where mounting is not allowed).
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <json/json.h>

#include "process.h"
#include "tests/support/wait.h"

namespace {

using test_support::wait_until;

// A tmpfs of `size` mounted on a fresh folder, unmounted at the end.
struct SmallDisk {
  SmallDisk(const std::string& where, const std::string& size) : path(where) {
    if (::mkdir(path.c_str(), 0755) != 0) return;
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                      ("size=" + size + ",mode=0755").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  std::string path;
  bool mounted = false;
};

Json::Value json(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string why;
  std::istringstream in(text);
  Json::parseFromStream(b, in, &v, &why);
  return v;
}

std::string body(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

long long size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string today_utc() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(HistoryDiskEndToEnd, AFullDiskStopsTheHistoryNotThePolling) {
  e2e::TempDir dir;
  SmallDisk disk(dir.file("disk"), "512k");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN)";
  const std::string history = disk.path + "/history";
  const std::string err = dir.file("err");
  // As under the service manager: stderr is the journal's stream, where the failure is said at
  // error priority.
  ASSERT_EQ(e2e::run({"touch", err}).exit_code, 0);
  struct stat st {};
  ASSERT_EQ(::stat(err.c_str(), &st), 0);
  ::setenv("JOURNAL_STREAM",
           (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
  e2e::Background serve({"serve", "--listen", "127.0.0.1:0", "--interval", "0.1", "--history-dir",
                         history},
                        dir.file("out"), err);
  ::unsetenv("JOURNAL_STREAM");
  const std::string address = e2e::served_address(err);
  ASSERT_FALSE(address.empty()) << e2e::read_file(err);
  const auto cycle = [&] {
    const Json::Value units = json(body(e2e::http_get(address, "/api/units")));
    for (const Json::Value& u : units["units"])
      if (u["name"] == "unit") return u["cycle"].asInt64();
    return static_cast<Json::Int64>(-1);
  };
  ASSERT_TRUE(wait_until([&] { return cycle() >= 3; })) << e2e::read_file(err);

  // The rest of the disk taken by another file: the next record finds no room.
  const std::string filler = disk.path + "/filler";
  e2e::run({"dd", "if=/dev/zero", "of=" + filler, "bs=4k"});
  ASSERT_TRUE(wait_until([&] { return count(e2e::read_file(err), "history not stored: ") == 1; }))
      << e2e::read_file(err);
  const std::string day_file = history + "/unit/" + today_utc() + ".bin";
  const long long stored = size_of(day_file);
  const long long full_at = cycle();
  // Polled on while full: cycles keep coming, nothing more is stored, and it is said only once.
  ASSERT_TRUE(wait_until([&] { return cycle() >= full_at + 20; })) << e2e::read_file(err);
  EXPECT_EQ(size_of(day_file), stored);
  const std::string metrics = body(e2e::http_get(address, "/metrics"));
  bool online = false;
  for (const std::string& line : e2e::lines_starting(metrics, "velmora_unit_online{"))
    online = online || (line.find("unit=\"unit\"") != std::string::npos &&
                        line.compare(line.size() - 2, 2, " 1") == 0);
  EXPECT_TRUE(online) << metrics;

  // Space comes back: storing resumes by itself, said once.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  ASSERT_TRUE(wait_until([&] { return count(e2e::read_file(err), "history stored again") == 1; }))
      << e2e::read_file(err);
  ASSERT_TRUE(wait_until([&] { return size_of(day_file) > stored; }));
  EXPECT_EQ(size_of(day_file) % 839, 0);

  const e2e::Result r = serve.stop(SIGINT);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count(r.err, "history not stored: "), 1u) << r.err;
  for (const std::string& line : e2e::lines(r.err)) {
    if (line.find("history not stored: ") != std::string::npos) {
      EXPECT_EQ(line.rfind("<3>velmora-host: ", 0), 0u) << line;
    }
  }
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(count(r.err, "history stored again"), 1u) << r.err;
}
