/*
 * Tests whether a host accepts TCP connections, and picks the waits between reconnects.
 * reachable() resolves the name and passes its addresses one by one to try_address(), which
 * reports 0 or an errno value; the first success or a cancellation ends the walk.
 * reconnect_waits() is separate, plain arithmetic on its arguments.
 */
#include "tools/mqtt/reach.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mqtt {

namespace {

// 0 when `address` accepted, else the errno that says why not (ETIMEDOUT, ECANCELED).
int try_address(const addrinfo& address, int timeout_ms, const std::function<bool()>& stop) {
  // Non-blocking, so connect() returns at once with EINPROGRESS and the loop below can keep the
  // deadline and ask stop.
  const int s = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       address.ai_protocol);
  if (s < 0) return errno;
  int result = 0;
  if (connect(s, address.ai_addr, address.ai_addrlen) != 0) {
    result = errno;
    if (result == EINPROGRESS) {
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      // Stands if the loop runs out without an answer.
      result = ETIMEDOUT;
      while (std::chrono::steady_clock::now() < deadline) {
        if (stop && stop()) {
          result = ECANCELED;
          break;
        }
        pollfd p{s, POLLOUT, 0};
        // Short slices let stop be asked again soon; a signal (EINTR) merely starts another round.
        const int n = poll(&p, 1, 50);
        if (n < 0 && errno != EINTR) {
          result = errno;
          break;
        }
        if (n > 0) {
          int error = 0;
          socklen_t length = sizeof error;
          // Writable means only that the attempt has ended; SO_ERROR holds its outcome, 0 or for
          // example ECONNREFUSED.
          getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
          result = error;
          break;
        }
      }
    }
  }
  close(s);
  return result;
}

}  // namespace

bool reachable(const std::string& host, int port, int timeout_ms,
               const std::function<bool()>& stop, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return false;
  }
  why = "no address";
  bool ok = false;
  for (const addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    const int error = try_address(*a, timeout_ms, stop);
    if (error == 0) ok = true;
    else why = std::strerror(error);
    if (error == ECANCELED) break;
  }
  freeaddrinfo(found);
  return ok;
}

ReconnectWaits reconnect_waits(int min_s, int max_s, uint32_t draw) {
  ReconnectWaits w;
  const int low = std::max(1, min_s);
  const int high = std::max(low, std::min(max_s, 3 * low));
  const uint32_t firsts = static_cast<uint32_t>(high - low + 1);
  // For min_s 2, max_s 60 and draw 7, first_s lies in 2..6 and is 2 + 7 % 5 = 4. The quotient 7 /
  // 5 = 1 then picks from 30..60, so most_s is 31.
  w.first_s = low + static_cast<int>(draw % firsts);
  const int top = std::max(w.first_s, max_s);
  const int bottom = std::max(w.first_s, (max_s + 1) / 2);
  w.most_s = bottom + static_cast<int>((draw / firsts) % static_cast<uint32_t>(top - bottom + 1));
  return w;
}

}  // namespace mqtt
