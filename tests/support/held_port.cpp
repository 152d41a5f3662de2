#include "tests/support/held_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

namespace test_support {

namespace {

// A socket bound to `port` on the IPv4 or IPv6 loopback without SO_REUSEADDR, so that the bind
// fails where any socket has the port; then SO_REUSEADDR, so that a server setting it may join.
// -1 when the port is taken there (or the machine has no IPv6 loopback).
int hold(int port, bool v6) {
  const int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int bound = -1;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  const int on = 1;
  if (bound != 0 || ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool ipv6_loopback() {
  const int s = hold(0, true);
  if (s < 0) return false;
  ::close(s);
  return true;
}

// The lowest port the system hands out on its own.
int ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  in >> low;
  return low;
}

}  // namespace

HeldPort::HeldPort() {
  const int low = ephemeral_low();
  const int span = std::max(1000, std::min(20000, low - 1024));
  std::random_device random;
  const bool v6 = ipv6_loopback();
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = low - 1 - static_cast<int>(random() % static_cast<unsigned>(span));
    if (port < 1024) continue;
    const int v4_socket = hold(port, false);
    if (v4_socket < 0) continue;
    const int v6_socket = v6 ? hold(port, true) : -1;
    if (v6 && v6_socket < 0) {
      ::close(v4_socket);
      continue;
    }
    port_ = port;
    held_[0] = v4_socket;
    held_[1] = v6_socket;
    return;
  }
  throw std::runtime_error("no free loopback port below " + std::to_string(low));
}

HeldPort::~HeldPort() {
  for (int s : held_)
    if (s >= 0) ::close(s);
}

}  // namespace test_support
