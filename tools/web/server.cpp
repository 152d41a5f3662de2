#include "tools/web/server.h"

#include <sys/resource.h>

#include <cstdio>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "tools/web/connection.h"
#include "tools/web/http_rules.h"
#include "tools/web/request.h"
#include "tools/web/server_state.h"

// Boost.Beast on Asio rather than cpp-httplib (a thread per connection from a fixed pool, no
// bound on a whole request head) or libmicrohttpd (its timeout is for idleness only, and an
// event stream or a control command waiting for the line would need its suspend/resume
// dance): with Beast one loop holds any number of slow connections, a deadline covers a whole
// head, the parser bounds the head and refuses a Content-Length before the body, pipelined
// requests wait in the connection's buffer, and stopping is closing the loop's sockets.
namespace web {

namespace {

using tcp = net::ip::tcp;

std::string host_with_port(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// As many connections as the open-files limit leaves room for; beyond it the one waiting longest
// for its request head goes, or, when every one is busy, the newcomer.
size_t connection_room(size_t wanted) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return wanted;
  const size_t room = r.rlim_cur > 128 ? static_cast<size_t>(r.rlim_cur) - 64 : 64;
  return std::min(wanted, room);
}

}  // namespace

struct Server::Impl {
  ServerOptions options;
  ServerState state;
  std::unique_ptr<net::io_context> io;
  std::optional<net::ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> retry;
  std::thread thread;
  int port = 0;
  size_t max_connections = 0;

  Impl(WebOutput& o, site::ControlGate& g, ServerOptions opts)
      : options(std::move(opts)), state(o, g, options) {}

  void accept() {
    acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (ec) {
        // Out of file descriptors or the like: try again shortly rather than spin.
        retry->expires_after(std::chrono::milliseconds(100));
        retry->async_wait([this](beast::error_code e) {
          if (!e) accept();
        });
        return;
      }
      if (!state.make_room(max_connections)) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        socket.set_option(tcp::no_delay(true), ec);
        if (tls)
          std::make_shared<Connection<TlsStream>>(state, TlsStream(beast::tcp_stream(std::move(socket)), *tls))->run();
        else
          std::make_shared<Connection<PlainStream>>(state, PlainStream(std::move(socket)))->run();
      }
      accept();
    });
  }

  bool bind(std::string& error) {
    beast::error_code ec;
    tcp::resolver resolver(*io);
    const auto found = resolver.resolve(options.host, std::to_string(options.port),
                                        tcp::resolver::numeric_service, ec);
    if (!ec) {
      for (const auto& entry : found) {
        auto a = std::make_unique<tcp::acceptor>(*io);
        // SO_REUSEADDR only: a second server must fail on a port in use, not share it.
        if (a->open(entry.endpoint().protocol(), ec) || a->set_option(tcp::acceptor::reuse_address(true), ec) ||
            a->bind(entry.endpoint(), ec) || a->listen(net::socket_base::max_listen_connections, ec))
          continue;
        port = a->local_endpoint().port();
        acceptor = std::move(a);
        return true;
      }
    }
    error = "cannot listen on " + host_with_port(options.host, options.port) +
            ": the port is in use or the address is not this machine's; pick another with "
            "--listen ADDR:PORT (port 0 picks a free one)";
    return false;
  }

  bool load_tls(std::string& error) {
    if (options.tls_cert.empty() && options.tls_key.empty()) return true;
    if (options.tls_cert.empty() || options.tls_key.empty()) {
      error = "HTTPS needs both --tls-cert FILE and --tls-key FILE";
      return false;
    }
    tls.emplace(net::ssl::context::tls_server);
    tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                     net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                     net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use);
    // An idle TLS connection gives its read and write buffers back until it is used again.
    SSL_CTX_set_mode(tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    beast::error_code ec;
    if (tls->use_certificate_chain_file(options.tls_cert, ec)) {
      error = "cannot use the TLS certificate " + options.tls_cert + ": " + ec.message();
      return false;
    }
    if (tls->use_private_key_file(options.tls_key, net::ssl::context::pem, ec)) {
      error = "cannot use the TLS key " + options.tls_key + ": " + ec.message();
      return false;
    }
    return true;
  }
};

Server::Server(WebOutput& output, site::ControlGate& gate, ServerOptions options)
    : impl_(std::make_unique<Impl>(output, gate, std::move(options))) {}

Server::~Server() { stop(); }

bool Server::start(std::string& error) {
  Impl& m = *impl_;
  const bool off_loopback = !is_loopback(m.options.host);
  const bool tls = !m.options.tls_cert.empty() || !m.options.tls_key.empty();
  if (off_loopback && m.options.token.empty()) {
    error = "listening on " + m.options.host + " (off the loopback) needs --token TOKEN";
    return false;
  }
  if (!m.options.token.empty() && m.options.token.size() < kMinToken) {
    error = "the control token is shorter than " + std::to_string(kMinToken) + " characters";
    return false;
  }
  if (off_loopback && !tls && !m.options.insecure_http) {
    error = "listening on " + m.options.host + " (off the loopback) needs HTTPS: give --tls-cert "
            "FILE and --tls-key FILE (or --insecure-http to send the token in clear)";
    return false;
  }
  for (const std::string& name : m.options.allow_hosts)
    if (!valid_host_name(name)) {
      error = "--allow-host takes a host name or address, not '" + one_line(name, 64) + "'";
      return false;
    }
  if (!m.load_tls(error)) return false;
  m.io = std::make_unique<net::io_context>(1);
  if (!m.bind(error)) {
    m.io.reset();
    return false;
  }
  m.max_connections = connection_room(m.options.max_connections);
  m.state.pages = std::make_unique<Pages>(m.state.output, m.options,
                                          allowed_hosts(m.options.host, m.port, m.options.allow_hosts, tls));
  m.state.reads = std::make_unique<ReadPool>(m.options.read_threads, m.options.max_downloads,
                                             m.options.max_reads);
  m.retry = std::make_unique<net::steady_timer>(*m.io);
  m.accept();
  m.thread = std::thread([&m] {
    auto work = net::make_work_guard(*m.io);
    for (;;) {
      try {
        m.io->run();
        return;
      } catch (const std::exception& e) {
        // One connection's fault must not take the page down for the others.
        std::fprintf(stderr, "velmora-host: the page's server: %s\n", e.what());
      }
    }
  });
  return true;
}

int Server::port() const { return impl_->port; }

std::string Server::url() const {
  return std::string(impl_->tls ? "https://" : "http://") + host_with_port(impl_->options.host, impl_->port) + "/";
}

void Server::stop() {
  Impl& m = *impl_;
  if (!m.io) return;
  m.state.output.events().close();
  m.io->stop();
  if (m.thread.joinable()) m.thread.join();
  // A read still running ends before its connection's loop goes; those waiting are dropped
  // (with the connections they hold) while the loop is still there.
  m.state.reads.reset();
  // Commands still waiting for their line answer nobody now; then every socket goes with the loop.
  m.state.forget_all();
  m.retry.reset();
  m.acceptor.reset();
  m.io.reset();
}

bool random_token(std::string& token, std::string& error) {
  unsigned char bytes[32];
  FILE* f = std::fopen("/dev/urandom", "rb");
  const bool ok = f != nullptr && std::fread(bytes, 1, sizeof bytes, f) == sizeof bytes;
  if (f != nullptr) std::fclose(f);
  if (!ok) {
    error = "cannot read /dev/urandom to make a control token; give one with --token";
    return false;
  }
  static const char* const kHex = "0123456789abcdef";
  token.clear();
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return true;
}

}  // namespace web
