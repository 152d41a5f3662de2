#pragma once

namespace test_support {

// A loopback TCP port of the test's own, for a server that cannot be told to take port 0 and say
// which it got (a broker, Prometheus). It lies below the ports the system hands out by itself, so
// no client's end of a connection and no port-0 bind takes it, and it is held from the start to
// the end by sockets bound to it (127.0.0.1, and ::1 where the machine has it) that do not
// listen, with SO_REUSEADDR set once bound: a server that sets SO_REUSEADDR too (mosquitto,
// Prometheus, the page's own server) binds it beside them, while another test's probe, which
// binds without it, is refused. No moment is left between a test's "free" port and its server's
// bind for another to take it, and the port stays the test's while its server is down.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int port() const { return port_; }
  // The port is held on ::1 too (the machine has an IPv6 loopback).
  bool v6() const { return held_[1] >= 0; }

 private:
  int port_ = 0;
  int held_[2] = {-1, -1};
};

}  // namespace test_support
