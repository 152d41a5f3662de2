#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/alarm_log/alarm_log.h"
#include "tools/site/unit_event.h"
#include "tools/web/web_output.h"

// The live page's HTTP server: the pages, the JSON API, server-sent events and, when allowed,
// the control endpoint, which hands commands to the site's ControlGate. One thread serves every
// connection from an event loop (Boost.Beast on Asio), so clients that send slowly or not at all
// hold a little memory each and never a thread; each waits under a deadline.
namespace web {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: a free port
  bool allow_control = false;
  std::string token;  // required for control; callers make one when none is given; >= 16 chars
  std::string tls_cert, tls_key;  // PEM files: HTTPS when given
  bool insecure_http = false;     // off the loopback without TLS, said in so many words
  std::vector<std::string> allow_hosts;  // more Host names to answer to (--allow-host)
  bool frames = false;
  std::chrono::milliseconds control_timeout{30000};
  size_t max_event_clients = 256;  // each holds a socket and a timer, no thread
  // A request head must come whole within head_deadline of the connection waiting for it
  // (TLS handshake and keep-alive idling included), its body within body_deadline, and each
  // write be taken within write_deadline.
  std::chrono::milliseconds head_deadline{10000};
  std::chrono::milliseconds body_deadline{10000};
  std::chrono::milliseconds write_deadline{10000};
  size_t max_connections = 4096;  // lowered to what the open-files limit allows
  size_t max_handshakes = 64;  // TLS handshakes in progress at once; the oldest goes first
  // The site's alarm log, subscribed to the site by the caller; none: its routes answer 503.
  std::shared_ptr<const alarm_log::AlarmLog> alarm_log;
  // GET /metrics: the site's metrics as Prometheus scrapes them; without it, 404.
  std::function<std::string()> metrics;
  // Serve /metrics alone (poll --metrics-listen: a site without a page).
  bool metrics_only = false;
  // History and alarm-log reads run on `read_threads` threads of their own, off the loop; at most
  // `max_downloads` CSV downloads and `max_reads` other reads at once, more are answered 503
  // with Retry-After.
  size_t read_threads = 2;
  size_t max_downloads = 4;
  size_t max_reads = 32;
  // Called on the reading thread before each read: lets a test hold reads where they are.
  std::function<void()> read_gate;
};

class Server {
 public:
  Server(WebOutput& output, site::ControlGate& gate, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves on a thread of its own. False with a one-line reason (the port in use...).
  bool start(std::string& error);
  int port() const;
  // http://ADDR:PORT/ or https://ADDR:PORT/
  std::string url() const;
  // Closes every connection at once, whatever its clients are doing.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A control token: 32 random bytes from /dev/urandom as hex. False when none can be read.
bool random_token(std::string& token, std::string& error);

}  // namespace web
