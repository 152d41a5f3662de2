// A large simulated site in one process: 1 000 units on 100 simulated lines, each unit with its
// history file, the real plug-in. Its descriptors pass 1 023, which neither the simulator nor
// the link may wait on with select().
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tools/common/open_files.h"
#include "tools/history/history_file.h"
#include "tools/site/site_runner.h"

namespace {

using test_support::TempDir;

// The peak resident memory of this process, in kB (VmHWM), or -1.
long peak_resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

TEST(SiteThousandUnits, AHundredLinesOfTenStartAndEveryUnitCompletesACycle) {
  constexpr int kLines = 100;
  constexpr int kUnitsPerLine = 10;
  // For each line a pseudo-terminal's two sides, a reply pipe's two ends and the link; a history
  // file for each unit; and the process's own.
  const long needed = kLines * 5 + kLines * kUnitsPerLine + 64;
  const long limit = tools::raise_open_file_limit();
  ASSERT_GE(limit, needed) << "the open-file hard limit is too low for a site of 1 000 units";

  TempDir dir;
  std::string lines;
  for (int l = 0; l < kLines; ++l) {
    std::string units;
    for (int u = 1; u <= kUnitsPerLine; ++u) {
      const std::string name = "u" + std::to_string(l) + "-" + std::to_string(u);
      units += std::string(units.empty() ? "" : ", ") + "{\"name\": \"" + name +
               "\", \"slave\": " + std::to_string(u) + ", \"history\": \"" + name + ".hist\"}";
    }
    lines += std::string(lines.empty() ? "" : ", ") + "{\"units\": [" + units + "]}";
  }
  site::SiteConfig config;
  std::string error;
  ASSERT_TRUE(site::parse_site("{\"name\": \"hall\", \"lines\": [" + lines + "]}", dir.path,
                               config, error))
      << error;

  const auto started = std::chrono::steady_clock::now();
  site::RunOptions options;
  options.cycles = 1;
  site::SiteRunner runner(config, options, VELMORA_PLUGIN_PATH);
  ASSERT_TRUE(runner.start(error)) << error;
  runner.wait();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const auto tallies = runner.tallies();
  ASSERT_EQ(tallies.size(), static_cast<size_t>(kLines * kUnitsPerLine));
  for (const auto& t : tallies) EXPECT_EQ(t.completed, 1) << t.unit;
  EXPECT_FALSE(runner.history_failed());
  // Every unit's cycle is in its own history, and every simulated unit was asked.
  for (int l = 0; l < kLines; ++l) {
    for (int u = 1; u <= kUnitsPerLine; ++u) {
      const std::string name = "u" + std::to_string(l) + "-" + std::to_string(u);
      history::Contents history;
      ASSERT_TRUE(history::read_file(dir.path + "/" + name + ".hist", history, error)) << error;
      EXPECT_EQ(history.records.size(), 1u) << name;
      EXPECT_EQ(runner.simulated_line(static_cast<size_t>(l))->requests_served(u), 13) << name;
    }
  }
  // The figures of the run, for the record; no bound, as loaded and sanitizer builds differ.
  RecordProperty("seconds", std::to_string(seconds));
  RecordProperty("peak_resident_kb", std::to_string(peak_resident_kb()));
  std::fprintf(stderr, "1 000 units on 100 lines: one cycle each in %.2f s, peak resident %ld kB\n",
               seconds, peak_resident_kb());
}
