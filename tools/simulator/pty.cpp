/*
 * Makes a raw pseudo-terminal and, when asked, a symbolic link to its slave side. open() must come
 * first: it sets the path that link_as() points to and the slave descriptor that wake() writes
 * through. The destructor removes the link and closes both descriptors.
 */
#include "tools/simulator/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace sim {

Pty::~Pty() {
  if (!link_.empty()) unlink(link_.c_str());
  if (keep_open_ >= 0) close(keep_open_);
  if (master_ >= 0) close(master_);
}

bool Pty::open(std::string& error) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    if (master >= 0) close(master);
    return false;
  }
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) {
    error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
    close(master);
    return false;
  }
  // Non-blocking: wake() must never wait on a full line.
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  termios tios {};
  if (slave < 0 || tcgetattr(slave, &tios) != 0) {
    error = std::string("cannot open ") + name + ": " + std::strerror(errno);
    if (slave >= 0) close(slave);
    close(master);
    return false;
  }
  // A terminal's usual settings would echo bytes back and turn 0x0D into 0x0A, which would spoil
  // binary frames.
  cfmakeraw(&tios);
  tcsetattr(slave, TCSANOW, &tios);
  master_ = master;
  keep_open_ = slave;
  path_ = name;
  return true;
}

bool Pty::link_as(const std::string& link_path, std::string& error) {
  struct stat st {};
  // lstat looks at the link itself, so one whose terminal is gone is still found and replaced.
  if (lstat(link_path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      error = link_path + " exists and is not a link; pick another --link path";
      return false;
    }
    unlink(link_path.c_str());
  }
  if (symlink(path_.c_str(), link_path.c_str()) != 0) {
    error = "cannot create the link " + link_path + ": " + std::strerror(errno);
    return false;
  }
  // Kept only once the link is made, so that the destructor removes no path this object did not
  // link.
  link_ = link_path;
  return true;
}

void Pty::wake() {
  const uint8_t byte = 0;
  if (keep_open_ >= 0 && write(keep_open_, &byte, 1) < 0) {
    // Nothing to do: the waiting side sees the stop within its next poll anyway.
  }
}

}  // namespace sim
