#pragma once
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "tools/alarm_log/alarm_log.h"
#include "tools/site/site.h"

namespace runner {

// What `velmora-host serve` takes besides the site (which the caller builds from --site FILE or
// the one-unit link and simulator options).
struct ServeOptions {
  std::string listen = "127.0.0.1:8080";  // ADDR:PORT; port 0 picks a free one
  bool allow_control = false;
  std::string token;        // control token (16 characters at least); made from /dev/urandom
                            // when control is on without one
  std::string tls_cert, tls_key;         // HTTPS
  bool insecure_http = false;            // plain HTTP off the loopback
  std::vector<std::string> allow_hosts;  // Host names besides the listen address
  bool frames = false;
  std::shared_ptr<const alarm_log::AlarmLog> alarm_log;  // subscribed to the site already
  std::function<std::string()> metrics;  // GET /metrics
  // Whether every line still makes progress: systemd's watchdog (WatchdogSec=) is fed only while
  // it holds. Unset: fed as long as the process runs.
  std::function<bool()> lines_progressing;
};

// Serves the live page of a running site until Ctrl-C or SIGTERM: subscribes the page's output
// to the site, binds the listen address, starts the site and prints
// "velmora-host: serving http://ADDR:PORT/" (https:// with TLS) on stderr. Off the loopback it
// needs a token and TLS (or --insecure-http, warned of). Returns the exit code: 2 for a bad
// option, 1 when the address cannot be served or the site does not start. Under systemd it says
// READY=1 once the page listens and every line has started, and STOPPING=1 on its way down.
int run_serve(site::Site& site, const ServeOptions& options);

}  // namespace runner
