// Files and outputs that work against the runner: FIFOs, devices and directories where a file
// belongs, files far too large, numbers beyond any range, a stdout that cannot be written, a
// disk that fills up under the history, and a history file of a year to decode.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

using e2e::host;
using e2e::lines;
using e2e::lines_starting;

namespace {

constexpr long long kRecordSize = 839;

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_ASAN 1
#endif
#endif
#ifdef VELMORA_ASAN
// The sanitizer's shadow memory and allocator caches come on top; reading the file whole would
// still exceed this by far.
constexpr long kResidentLimitKb = 192 * 1024;
#else
constexpr long kResidentLimitKb = 64 * 1024;
#endif

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The highest resident set size of a process so far, in kB (0 once it is gone).
long peak_resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct Refusal {
  std::vector<std::string> args;
  std::string says;  // part of the one line on stderr
};

// Each is refused with exit code 2 and one line on stderr naming the path, at once.
void expect_refused(const std::vector<Refusal>& cases, const std::string& path) {
  for (const Refusal& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const auto r = host(c.args, 10);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    const auto err = lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_TRUE(contains(err[0], path)) << err[0];
    EXPECT_TRUE(contains(err[0], c.says)) << err[0];
  }
}

}  // namespace

TEST(HostileFiles, AFifoOrADeviceWhereAFileBelongsIsRefused) {
  e2e::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string special = "is not a regular file";
  expect_refused({{{"poll", "--settings", fifo}, special},
                  {{"poll", "--scenario", fifo}, special},
                  {{"poll", "--record", fifo}, special},
                  {{"poll", "--history", fifo}, special},
                  {{"decode", fifo}, special},
                  {{"simulate", "--record", fifo}, special},
                  {{"poll", "--plugin", fifo}, special},
                  {{"poll", "--plugin", fifo, "--site", dir.write("site.json", R"({"name": "s", "lines": [{"units": [{"name": "a"}]}]})")}, special}},
                 fifo);
  expect_refused({{{"poll", "--settings", "/dev/zero"}, special},
                  {{"decode", "/dev/zero"}, special}},
                 "/dev/zero");
}

// The files serve and poll open at their start, each given as a FIFO nobody writes: each run
// ends at once with exit 2 and one line naming the FIFO, and `check` says the same.
TEST(HostileFiles, AFifoGivenForAnyFileOfAStartIsRefusedAtOnce) {
  e2e::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A journal folder whose journal (the one-unit site is named "velmora") is a FIFO.
  const std::string journal_dir = dir.file("journal");
  ASSERT_EQ(mkdir(journal_dir.c_str(), 0700), 0);
  const std::string journal = journal_dir + "/velmora.mqtt-journal";
  ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0);
  const std::string pem = dir.write("any.pem", "not read before the key\n");
  const std::string site = dir.write("site.json", R"({"name": "velmora", "lines": [{"units": [{"name": "a"}]}]})");
  const std::string broker = "mqtt://127.0.0.1:1";  // never reached: the start ends before
  const std::string special = "is not a regular file";
  struct Option {
    std::vector<std::string> args;
    std::string path;  // the one the line names
    std::string says;
  };
  const Option options[] = {
      {{"--tls-cert", fifo, "--tls-key", pem}, fifo, special},
      {{"--tls-cert", pem, "--tls-key", fifo}, fifo, special},
      {{"--mqtt", broker, "--mqtt-user", "u", "--mqtt-password-file", fifo}, fifo, special},
      {{"--mqtt", "mqtts://127.0.0.1:1", "--mqtt-ca", fifo}, fifo, special},
      {{"--mqtt", broker, "--mqtt-journal", journal_dir}, journal, special},
      {{"--mqtt", broker, "--mqtt-journal", fifo}, fifo, "is not a directory"},
      {{"--plugin", fifo}, fifo, special},
      {{"--log", fifo}, fifo, special},
  };
  for (const Option& option : options) {
    std::vector<Refusal> runs;
    for (const std::string command : {"serve", "check", "poll"}) {
      // poll takes the broker's options; the page's and the plug-in's are serve's here.
      if (command == "poll" && option.args[0] != "--mqtt") continue;
      std::vector<std::string> args{command};
      if (command == "check") args.insert(args.end(), {"--site", site});
      if (command == "serve") args.insert(args.end(), {"--listen", "127.0.0.1:0"});
      args.insert(args.end(), option.args.begin(), option.args.end());
      runs.push_back({args, option.says});
    }
    expect_refused(runs, option.path);
  }
}

TEST(HostileFiles, ADirectoryWhereAFileBelongsIsRefused) {
  e2e::TempDir dir;
  const std::string is_dir = "is a directory";
  expect_refused({{{"poll", "--settings", dir.path}, is_dir},
                  {{"poll", "--scenario", dir.path}, is_dir},
                  {{"poll", "--record", dir.path}, is_dir},
                  {{"poll", "--history", dir.path}, is_dir},
                  {{"decode", dir.path}, is_dir}},
                 dir.path);
}

TEST(HostileFiles, SettingsAndScenariosLargerThan16MiBAreRefused) {
  e2e::TempDir dir;
  const std::string big = dir.file("big.json");
  {
    std::ofstream f(big);
    f << "{}";
  }
  ASSERT_EQ(truncate(big.c_str(), 16LL * 1024 * 1024 + 1), 0);  // sparse: no disk used
  expect_refused({{{"poll", "--settings", big}, "larger than 16 MiB"},
                  {{"poll", "--scenario", big}, "larger than 16 MiB"}},
                 big);
}

// Whole numbers of 2^63 and more (and doubles beyond the 64-bit range) are out of range like any
// other, named by their member.
TEST(HostileFiles, HugeIntegersAreOutOfRangeNamedByMember) {
  e2e::TempDir dir;
  for (const std::string n : {"9223372036854775808", "18446744073709551615", "1e19",
                              "-9223372036854775809", "123456789012345678901234567890"}) {
    SCOPED_TRACE(n);
    const std::string settings = dir.write("s.json", R"({"modbus": {"timeout_ms": )" + n + "}}");
    const std::string id = dir.write("id.json", R"({"data_id": )" + n + "}");
    const std::string scenario = dir.write("sc.json", R"({"registers": {"3501": )" + n + "}}");
    const std::string bit = dir.write("b.json", R"({"bits": {"7001": )" + n + "}}");
    expect_refused({{{"poll", "--settings", settings}, "modbus.timeout_ms must be a whole number"},
                    {{"poll", "--settings", id}, "data_id must be a whole number"},
                    {{"poll", "--scenario", scenario}, "register 3501 must be an integer"},
                    {{"simulate", "--scenario", bit}, "bit 7001 must be an integer"}},
                   dir.path);
  }
}

// Output that cannot be written is an error, with one line on stderr, not a success.
TEST(HostileFiles, AStdoutThatCannotBeWrittenIsAnError) {
  e2e::TempDir dir;
  const std::string history = dir.file("history.bin");
  ASSERT_EQ(host({"poll", "--cycles", "2", "--interval", "0", "--history", history}).exit_code, 0);
  const std::vector<std::string> commands[] = {
      {"poll", "--cycles", "3", "--interval", "0", "--json"},
      {"decode", history},
      {"control", "on"},
  };
  for (const auto& args : commands) {
    std::string shell = "exec " + std::string(VELMORA_HOST_BIN);
    for (const std::string& a : args) shell += " '" + a + "'";
    SCOPED_TRACE(shell);
    const auto r = e2e::run({"/bin/sh", "-c", shell + " > /dev/full"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(lines_starting(r.err, "velmora-host: cannot write to stdout").size(), 1u) << r.err;
    EXPECT_TRUE(lines_starting(r.err, "3 of 3 cycles completed").empty()) << r.err;
  }
}

// A history that cannot take the next record (a file size limit stands in for a full disk), as
// one file or as a file a day in a history folder: the unit is polled to its last cycle, the
// failure is said once, the summary counts the records not stored and the run fails.
TEST(HostileFiles, ARecordThatCannotBeStoredIsCountedAndThePollingGoesOn) {
  e2e::TempDir dir;
  const std::string history = dir.file("history.bin");
  const std::string folder = dir.file("history");
  struct Case {
    std::string option;
    std::string bytes_of;  // a shell word: the records' files
  };
  const Case cases[] = {{"--history '" + history + "'", "'" + history + "'"},
                        {"--history-dir '" + folder + "'", "'" + folder + "'/unit/*.bin"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    // 8 KiB take nine records of 839 bytes; the tenth is cut short by the limit and taken back.
    const std::string shell = "trap '' XFSZ; ulimit -f 8; exec " + std::string(VELMORA_HOST_BIN) +
                              " poll --cycles 12 --interval 0 " + c.option;
    const auto r = e2e::run({"/bin/bash", "-c", shell});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(lines_starting(r.err, "cycle 12: completed, 13 requests, 0 errors").size(), 1u) << r.err;
    EXPECT_EQ(lines_starting(r.err, "12 of 12 cycles completed, 3 records not stored").size(), 1u)
        << r.err;
    EXPECT_EQ(lines_starting(r.err, "velmora-host: history not stored: cannot append to history file")
                  .size(),
              1u)
        << r.err;
    const auto size = e2e::run({"/bin/sh", "-c", "cat " + c.bytes_of + " | wc -c"});
    EXPECT_EQ(std::stol(size.out), 9 * kRecordSize);
  }
}

// A year of history and more (a 1 GiB sparse file of zeroed records) decodes record by record:
// the resident memory stays under 64 MB while it runs.
TEST(HostileFiles, DecodeOfALargeFileRunsInConstantMemory) {
  e2e::TempDir dir;
  const std::string big = dir.file("year.bin");
  const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, (1LL << 30) / kRecordSize * kRecordSize), 0);
  close(fd);

  // Under AddressSanitizer, freed blocks wait in a quarantine of up to 256 MB: kept small here,
  // so that what is measured is the decoder's memory.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=4";
  const std::vector<std::string> env = e2e::clean_environment({"ASAN_OPTIONS=" + asan_options});
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execle(VELMORA_HOST_BIN, VELMORA_HOST_BIN, "decode", big.c_str(), static_cast<char*>(nullptr),
           envp.data());
    _exit(127);
  }
  long peak_kb = 0;
  bool still_running = true;
  for (int i = 0; i < 30 && still_running; ++i) {  // 1.5 s
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peak_kb = std::max(peak_kb, peak_resident_kb(pid));
    int status = 0;
    still_running = waitpid(pid, &status, WNOHANG) == 0;
  }
  if (still_running) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(still_running) << "decode of 1 GiB ended within 1.5 s";
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, kResidentLimitKb) << "peak resident " << peak_kb << " kB";
  std::cerr << "decode of a 1 GiB history file: peak resident " << peak_kb << " kB\n";
}
