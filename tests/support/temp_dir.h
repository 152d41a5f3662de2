#pragma once
#include <string>

// The tests' shared helpers: a folder of the test's own, waiting for something to happen, a
// loopback port of the test's own, and a recorder of unit events.
namespace test_support {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at the end. A test writes
// its files here and nowhere else.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "velmora-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return path + "/" + name; }
  // Writes `content` to `name` in the folder and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

  std::string path;
};

// The whole content of a file; "" when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace test_support
