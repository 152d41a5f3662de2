// A second, independent Modbus master (Debian's mbpoll) reads the simulated unit.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "process.h"

namespace {

bool have_mbpoll() { return access("/usr/bin/mbpoll", X_OK) == 0; }

// mbpoll's "[ADDR]: \tVALUE" lines, addresses as on the wire (-0: no offset of one).
std::string read_points(const std::string& link, const char* type, int first, int count) {
  const auto r = e2e::run({"mbpoll", "-m", "rtu", "-a", "1", "-b", "9600", "-P", "none", "-0",
                           "-1", "-o", "1", "-t", type, "-r", std::to_string(first), "-c",
                           std::to_string(count), link});
  std::string values;
  for (const std::string& line : e2e::lines(r.out))
    if (!line.empty() && line[0] == '[') values += line + "\n";
  return values;
}

}  // namespace

TEST(MbpollEndToEnd, ReadsTheScenariosCoilsAndRegisters) {
  if (!have_mbpoll()) GTEST_SKIP() << "mbpoll is not installed (bash scripts/install-deps)";
  e2e::TempDir dir;
  const std::string scenario = dir.write(
      "scenario.json",
      R"({"bits": {"7002": 1, "8632": 1}, "registers": {"3501": 261, "3502": 65535, "8864": 4321}})");
  const std::string link = dir.file("unit");
  e2e::Simulator unit(link, {"--scenario", scenario});
  ASSERT_TRUE(unit.ready());

  EXPECT_EQ(read_points(link, "0", 7001, 3), "[7001]: \t1\n[7002]: \t1\n[7003]: \t0\n");
  EXPECT_EQ(read_points(link, "0", 8631, 2), "[8631]: \t0\n[8632]: \t1\n");
  EXPECT_EQ(read_points(link, "4", 3501, 2), "[3501]: \t261\n[3502]: \t65535 (-1)\n");
  EXPECT_EQ(read_points(link, "4", 8864, 1), "[8864]: \t4321\n");
  // Outside the unit's address space there is nothing to read.
  EXPECT_EQ(read_points(link, "4", 8865, 1), "");
  const std::string log = unit.stop();
  EXPECT_NE(log.find("served 5 requests"), std::string::npos) << log;
}
