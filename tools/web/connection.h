#pragma once
// One client connection of the live page's server, plain or TLS: reads a request under the head
// and body deadlines, answers it, and reads the next (pipelined requests wait in the buffer and
// are answered in order). An event-stream client gets changed values as they come; a control
// request waits for the unit's line without holding the loop.
#include <cstdio>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "tools/web/http_head.h"
#include "tools/web/http_rules.h"
#include "tools/web/pages.h"
#include "tools/web/request.h"
#include "tools/web/server_state.h"

namespace web {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>>, Evictable {
 public:
  static constexpr bool kTls = std::is_same<Stream, TlsStream>::value;

  Connection(ServerState& server, Stream stream)
      : server_(server), stream_(std::move(stream)), timer_(stream_.get_executor()) {
    server_.opened();
  }
  ~Connection() {
    stop_waiting();
    stop_handshaking();
    if (event_client_) server_.pages->events_closed();
    server_.closed();
  }

  void run() {
    if constexpr (kTls) {
      // The handshake, whole, within the head deadline; at most so many at once, the oldest
      // going first for a newcomer. Plain HTTP sent here is told to use HTTPS.
      start_waiting();
      start_handshaking();
      lowest().expires_after(server_.options.head_deadline);
      beast::async_detect_ssl(lowest(), buffer_, [self = this->shared_from_this()](beast::error_code ec, bool tls) {
        if (ec) return self->close();
        if (!tls) return self->refuse_plain();
        self->stream_.async_handshake(net::ssl::stream_base::server, self->buffer_.data(),
                                      [self](beast::error_code ec, std::size_t used) {
                                        self->stop_handshaking();
                                        if (ec) return self->close();
                                        self->buffer_.consume(used);
                                        self->read_head();
                                      });
      });
    } else {
      read_head();
    }
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // Evicted to make room: what is pending ends with an error and the connection goes (off the
  // server's lists with it).
  void cut() override { close(); }

  void start_handshaking() {
    server_.make_handshake_room();
    server_.handshakes.push_back(this);
    handshake_at_ = std::prev(server_.handshakes.end());
    handshaking_ = true;
  }
  void stop_handshaking() {
    if (!handshaking_) return;
    server_.handshakes.erase(handshake_at_);
    handshaking_ = false;
  }

  // Plain HTTP on the HTTPS port: a short answer in plain text, so that the client (or the person
  // who typed http://) learns why, then the connection ends.
  void refuse_plain() {
    stop_handshaking();
    stop_waiting();
    static const std::string kAnswer = [] {
      const std::string body = "This port speaks HTTPS: use https:// in the address.\n";
      return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }();
    lowest().expires_after(server_.options.write_deadline);
    net::async_write(lowest(), net::buffer(kAnswer), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->lowest().expires_after(std::chrono::seconds(1));
      beast::error_code ignored;
      self->lowest().socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
      self->drain();
    });
  }

  void start_waiting() {
    if (waiting_) return;
    server_.waiting.push_back(this);
    waiting_at_ = std::prev(server_.waiting.end());
    waiting_ = true;
  }
  void stop_waiting() {
    if (!waiting_) return;
    server_.waiting.erase(waiting_at_);
    waiting_ = false;
  }

  void close() {
    stop_waiting();
    stop_handshaking();
    beast::error_code ignored;
    timer_.cancel();
    lowest().socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

  // The request head, all of it within the head deadline: a client dribbling it a byte at a time
  // is cut off, and the head can hold no more than kMaxHead bytes.
  void read_head() {
    parser_.emplace();
    limit(*parser_);
    start_waiting();
    lowest().expires_after(server_.options.head_deadline);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->stop_waiting();
                              if (ec) return self->read_failed(ec);
                              self->read_body();
                            });
  }

  void read_body() {
    if (parser_->is_done()) return handle();
    lowest().expires_after(server_.options.body_deadline);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->read_failed(ec);
                       self->handle();
                     });
  }

  // The client left, the deadline passed, or what came is not a request it may send: the last
  // is answered why (at once, before any of a body too large is read), then the connection ends.
  void read_failed(beast::error_code ec) {
    const bool parse_error = ec.category() == http::make_error_code(http::error::header_limit).category() &&
                             ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (!parse_error) return close();
    const Refusal r = refusal_for(ec);
    keep_alive_ = false;
    write(Pages::refusal(r.status, r.reason, false), 11);
  }

  void handle() {
    const Request req = parser_->release();
    keep_alive_ = req.keep_alive();
    Answer a;
    try {
      a = server_.pages->answer(req);
    } catch (const std::exception&) {
      a = Answer();
      a.reply = Pages::refusal(500, "internal error", true);
    }
    switch (a.kind) {
      case Answer::Kind::reply: return write(a.reply, req.version());
      case Answer::Kind::events: return start_events(req.version());
      case Answer::Kind::control: return submit(std::move(a.command), req.version());
      case Answer::Kind::read: return read(a, req.version());
    }
  }

  // A read of files on the server's reading threads; its answer is written from the loop.
  void read(Answer& a, unsigned version) {
    auto executor = stream_.get_executor();
    const bool taken = server_.reads->run(
        a.read_kind, [self = this->shared_from_this(), executor, work = std::move(a.read), version]() mutable {
          Reply r;
          try {
            if (self->server_.options.read_gate) self->server_.options.read_gate();
            r = work();
          } catch (const std::exception&) {
            r = Pages::refusal(500, "internal error", true);
          }
          // The reading thread hands its hold on the connection to the loop: were it the last,
          // the connection would end here, off the loop, beside the loop's own count of them.
          net::post(executor, [self = std::move(self), r = std::move(r), version] { self->write(r, version); });
        });
    if (taken) return;
    const bool download = a.read_kind == ReadPool::Kind::download;
    Reply busy = Pages::refusal(503, download ? "too many downloads at once; try again in a few seconds"
                                              : "too many reads at once; try again in a few seconds",
                                true);
    busy.headers.emplace_back("Retry-After", "5");
    write(busy, version);
  }

  void write(const Reply& reply, unsigned version) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), version);
    for (const auto& [k, v] : Pages::common_headers()) res->set(k, v);
    for (const auto& [k, v] : reply.headers) res->set(k, v);
    if (!reply.type.empty()) res->set(http::field::content_type, reply.type);
    res->body() = reply.body;
    res->keep_alive(keep_alive_);
    res->prepare_payload();
    lowest().expires_after(server_.options.write_deadline);
    http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (res->need_eof()) return self->finish();
      self->read_head();
    });
  }

  // The last answer is sent: the connection ends. What the client still sends (a body refused
  // for its size) is read and dropped for a moment, so that the answer is not lost to a reset.
  void finish() {
    lowest().expires_after(std::chrono::seconds(1));
    if constexpr (kTls) {
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->close(); });
    } else {
      beast::error_code ignored;
      lowest().socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
      drain();
    }
  }

  void drain() {
    lowest().async_read_some(net::buffer(discard_),
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                               self->drained_ += n;
                               if (ec || self->drained_ > kMaxDrain) return self->close();
                               self->drain();
                             });
  }

  // --- The event stream: what changed since the client's position, polled from the hub.

  void start_events(unsigned version) {
    event_client_ = true;
    position_ = server_.output.events().position();
    auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, version);
    for (const auto& [k, v] : Pages::common_headers()) res->set(k, v);
    res->set(http::field::content_type, "text/event-stream");
    res->set("X-Accel-Buffering", "no");
    res->keep_alive(keep_alive_);
    res->chunked(true);
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    lowest().expires_after(server_.options.write_deadline);
    http::async_write_header(stream_, *sr, [self = this->shared_from_this(), res, sr](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->wait_for_events();
    });
  }

  void wait_for_events() {
    lowest().expires_never();
    timer_.expires_after(kEventPoll);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->send_events();
    });
  }

  void send_events() {
    std::string out;
    if (!server_.output.events().next(position_, out, std::chrono::milliseconds(0))) {
      chunk_ = "0\r\n\r\n";  // the hub is closed: the stream ends
    } else if (out.empty()) {
      // Every 15 s without news a comment, which lets a dead connection be found.
      if (++quiet_polls_ * kEventPoll < std::chrono::seconds(15)) return wait_for_events();
      out = ": keep-alive\n\n";
    }
    quiet_polls_ = 0;
    if (!out.empty()) {
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", out.size());
      chunk_ = size + out + "\r\n";
    }
    const bool last = out.empty();
    lowest().expires_after(server_.options.write_deadline);
    net::async_write(stream_, net::buffer(chunk_),
                     [self = this->shared_from_this(), last](beast::error_code ec, std::size_t) {
                       if (ec) return self->close();
                       if (last) return self->finish();
                       self->wait_for_events();
                     });
  }

  // --- Control: the gate answers from the unit's line thread; the answer comes back to the loop.

  void submit(site::ControlCommand command, unsigned version) {
    version_ = version;
    wait_ = std::make_shared<ControlWait>();
    auto executor = stream_.get_executor();
    wait_->deliver = [self = this->shared_from_this(), executor](const site::ControlOutcome& o) {
      net::post(executor, [self, o] { self->control_done(&o); });
    };
    server_.keep(wait_);
    std::string error;
    auto wait = wait_;
    command.done = [wait](const site::ControlOutcome& o) {
      std::lock_guard<std::mutex> lock(wait->mutex);
      if (wait->deliver) wait->deliver(o);
    };
    // What the reply names, kept on the loop: the command itself goes to the unit's line.
    command_ = command;
    command_.done = nullptr;
    if (!server_.gate.submit(std::move(command), error)) {
      wait_->forget();
      return write(Pages::refusal(503, error.empty() ? "the unit's line is not taking commands" : error, true),
                   version);
    }
    lowest().expires_never();
    timer_.expires_after(server_.options.control_timeout);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->control_done(nullptr);
    });
  }

  void control_done(const site::ControlOutcome* o) {
    if (!wait_) return;  // answered already (in time, or by the deadline)
    wait_->forget();
    wait_.reset();
    timer_.cancel();
    write(server_.pages->control_reply(command_, o), version_);
  }

  static constexpr std::chrono::milliseconds kEventPoll{200};
  static constexpr size_t kMaxDrain = 64 * 1024;

  ServerState& server_;
  Stream stream_;
  // Room for a whole head and body and no more: what one connection can make the server hold.
  beast::flat_buffer buffer_{kMaxHead + kMaxBody + 4096};
  std::optional<RequestParser> parser_;
  net::steady_timer timer_;
  bool keep_alive_ = true;
  char discard_[4096];
  bool waiting_ = false;  // on the server's list of connections waiting for a head
  std::list<Evictable*>::iterator waiting_at_;
  bool handshaking_ = false;  // on the server's list of TLS handshakes in progress
  std::list<Evictable*>::iterator handshake_at_;
  size_t drained_ = 0;
  // The event stream.
  bool event_client_ = false;
  uint64_t position_ = 0;
  int quiet_polls_ = 0;
  std::string chunk_;
  // Control.
  std::shared_ptr<ControlWait> wait_;
  site::ControlCommand command_;
  unsigned version_ = 11;
};

}  // namespace web
