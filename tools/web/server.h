#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "tools/site/unit_event.h"
#include "tools/web/web_output.h"

// The live page's HTTP server: the pages, the JSON API, server-sent events and, when allowed,
// the control endpoint, which hands commands to the site's ControlGate.
namespace web {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: a free port
  bool allow_control = false;
  std::string token;  // required for control; callers make one when none is given
  bool frames = false;
  std::chrono::milliseconds control_timeout{30000};
  size_t max_event_clients = 32;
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
  // http://ADDR:PORT/
  std::string url() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A control token: 32 random bytes from /dev/urandom as hex. False when none can be read.
bool random_token(std::string& token, std::string& error);

}  // namespace web
