/*
 * Checks the options for serving a site's page, then joins the page's output, the web server and
 * the site, and blocks until the site has ended. The site feeds the output through a bounded queue
 * and the server is built on the same output. The calling thread waits for the site while a second
 * thread watches for a stop request and takes the server and the site down. Errors found on the
 * way return an exit code before readiness is announced.
 */
#include "tools/runner/serve_command.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "tools/runner/messages.h"
#include "tools/runner/service_notify.h"
#include "tools/runner/stop_signal.h"
#include "tools/web/http_rules.h"
#include "tools/web/request.h"
#include "tools/web/server.h"
#include "tools/web/web_output.h"

namespace runner {

namespace {

// Room for a few minutes of documents of a small site; older documents go first when the page's
// thread falls behind, alarm and online events never do.
constexpr size_t kQueueCapacity = 1024;

}  // namespace

int run_serve(site::Site& site, const ServeOptions& o) {
  web::ServerOptions server_options;
  std::string error;
  if (!web::parse_listen(o.listen, server_options.host, server_options.port, error))
    return fail(2, error);
  const bool off_loopback = !web::is_loopback(server_options.host);
  // One file of the pair already counts as asking for HTTPS, so a lone certificate or key is
  // refused below and not served as plain HTTP.
  const bool tls = !o.tls_cert.empty() || !o.tls_key.empty();
  if (off_loopback && o.token.empty())
    return fail(2, "--listen " + o.listen + " is off the loopback: give a --token TOKEN for it "
                   "(or listen on 127.0.0.1)");
  if (!o.token.empty() && o.token.size() < web::kMinToken)
    return fail(2, "the control token is shorter than " + std::to_string(web::kMinToken) +
                   " characters: give a longer one");
  if (tls && (o.tls_cert.empty() || o.tls_key.empty()))
    return fail(2, "HTTPS needs both --tls-cert FILE and --tls-key FILE");
  if (off_loopback && !tls && !o.insecure_http)
    return fail(2, "--listen " + o.listen + " is off the loopback: give --tls-cert FILE and "
                   "--tls-key FILE for HTTPS (or --insecure-http to send the token in clear)");
  for (const std::string& name : o.allow_hosts)
    if (!web::valid_host_name(name))
      return fail(2, "--allow-host takes a host name or address, not '" + web::one_line(name, 64) + "'");
  if (off_loopback && !tls)
    std::cerr << "velmora-host: warning: --insecure-http: the page and its token travel in clear "
                 "over the network"
              << std::endl;
  server_options.allow_control = o.allow_control;
  server_options.token = o.token;
  server_options.frames = o.frames;
  server_options.tls_cert = o.tls_cert;
  server_options.tls_key = o.tls_key;
  server_options.insecure_http = o.insecure_http;
  server_options.allow_hosts = o.allow_hosts;
  server_options.alarm_log = o.alarm_log;
  server_options.metrics = o.metrics;
  // A missing token has already been refused off the loopback, so one made here is for a loopback
  // address only.
  const bool made_token = o.allow_control && o.token.empty();
  if (made_token && !web::random_token(server_options.token, error)) return fail(1, error);

  site::SiteInfo info = site.info();

  auto output = std::make_shared<web::WebOutput>(info);
  // Subscribed before the site starts, so that output from the first cycle on can reach the page.
  site.add_output(output, kQueueCapacity);
  web::Server server(*output, site.gate(), server_options);
  // The server comes up before the site, so an address that cannot be served ends the command
  // before any line is started. The price is that a failed site start has to stop the server
  // again.
  if (!server.start(error)) return fail(1, error);
  install_stop_handlers();
  if (!site.start(error)) {
    server.stop();
    return fail(1, error);
  }
  std::cerr << "velmora-host: serving " << server.url() << std::endl;
  if (made_token) {
    // Printed once, here only: the page keeps it after it is opened with the fragment.
    std::cerr << "velmora-host: control token " << server_options.token << " (open "
              << server.url() << "#token=" << server_options.token << " to control from the page)"
              << std::endl;
  } else if (!o.allow_control) {
    std::cerr << "velmora-host: read-only; --allow-control enables the control panel" << std::endl;
  }

  std::function<bool()> progressing = o.lines_progressing;
  if (!progressing) progressing = [] { return true; };
  Watchdog watchdog(progressing);
  notify_ready("serving " + server.url());

  // Lets the watcher end when the site finishes without a stop request; otherwise join() below
  // would wait for a signal. It is looked at every 20 ms, as is the stop request, so either is
  // noticed within about that time.
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done && !stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    notify_stopping();
    // The page first: its clients are cut off and the port is free at once.
    server.stop();
    site.stop();
  });
  site.wait();
  done = true;
  watcher.join();
  server.stop();
  return 0;
}

}  // namespace runner
