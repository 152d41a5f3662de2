#pragma once
#include <string>

namespace sim {

// A pseudo-terminal whose master side the simulated unit serves; Modbus masters open the slave
// side by its path. The line is raw, so every byte passes unchanged. The slave side is held open
// here too, so that the master side keeps working while masters come and go.
class Pty {
 public:
  Pty() = default;
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool open(std::string& error);
  // Makes `link_path` a symbolic link to the slave side (replacing an older link there).
  bool link_as(const std::string& link_path, std::string& error);

  // Puts a byte on the line as a master would, so that whoever waits on the master side
  // wakes up at once (to see that it is to stop).
  void wake();

  int master() const { return master_; }
  const std::string& path() const { return path_; }

 private:
  int master_ = -1;
  int keep_open_ = -1;
  std::string path_;
  std::string link_;
};

}  // namespace sim
