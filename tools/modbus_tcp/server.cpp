/*
 * Accepts Modbus TCP connections, cuts their byte streams into frames and replies to them, all on
 * one thread. run() polls a wake pipe, the listening socket and the clients; bytes pass from
 * read_client to serve_frames, which either replies at once through send and flush or submits
 * control commands and parks the client. Gate callbacks put the finished write in the mailbox and
 * write to the pipe, and finish_writes then replies and resumes that client. clients_ belongs to
 * the thread while it runs, so it has no lock; the mailbox is what callbacks share.
 */
#include "tools/modbus_tcp/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tools/modbus_tcp/answer.h"

namespace modbus_tcp {

namespace {

constexpr size_t kHeader = 7;          // transaction, protocol, length, unit id
constexpr size_t kMaxPdu = 253;        // the protocol's bound on a request's PDU
constexpr size_t kMaxBacklog = 65536;  // reply bytes a client that does not read may leave

bool loopback(const std::string& host) { return host.rfind("127.", 0) == 0; }

}  // namespace

bool parse_address(const std::string& text, std::string& host, int& port, std::string& error) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    error = "\"" + text + "\" is not ADDR:PORT (e.g. 127.0.0.1:1502)";
    return false;
  }
  host = text.substr(0, colon);
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) {
    error = "\"" + host + "\" is not an IPv4 address";
    return false;
  }
  const std::string p = text.substr(colon + 1);
  // The length limit comes first so that stoi cannot overflow: 99999 still fits an int and is then
  // refused as above 65535.
  if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(p) > 65535) {
    error = "\"" + p + "\" is not a port 0..65535";
    return false;
  }
  port = std::stoi(p);
  return true;
}

Server::Server(std::shared_ptr<UnitImage> image, site::ControlGate& gate, ServerOptions options)
    : image_(std::move(image)), gate_(gate), options_(std::move(options)) {}

Server::~Server() {
  stop();
  if (ctx_ != nullptr) modbus_free(static_cast<modbus_t*>(ctx_));
}

bool Server::start(std::string& error) {
  if (!loopback(options_.host) && !options_.open) {
    error = options_.host + " is off the loopback: Modbus TCP has no authentication, so anyone "
            "who reaches the port reads the site (and writes with --allow-control); "
            "--modbus-tcp-open serves it there all the same";
    return false;
  }
  // "0.0.0.0" binds every interface (libmodbus reads an address starting with 0 so).
  modbus_t* ctx = modbus_new_tcp(options_.host.c_str(), options_.port);
  if (ctx == nullptr) {
    error = std::string("Modbus TCP: ") + modbus_strerror(errno);
    return false;
  }
  ctx_ = ctx;
  listen_fd_ = modbus_tcp_listen(ctx, static_cast<int>(kMaxClients));
  if (listen_fd_ < 0) {
    error = "Modbus TCP: cannot listen on " + options_.host + ":" + std::to_string(options_.port) +
            ": " + modbus_strerror(errno);
    return false;
  }
  // With port 0 the system picks one, so the bound port is read back from the socket, in network
  // byte order.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
    port_ = ntohs(bound.sin_port);
  // Non-blocking, so that run() can drain the pipe until it is empty without hanging, and a
  // callback is not held up by a full pipe.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("Modbus TCP: ") + std::strerror(errno);
    return false;
  }
  mailbox_->wake_fd = wake_[1];
  thread_ = std::thread([this] { run(); });
  return true;
}

void Server::stop() {
  // A second call returns here, which lets the destructor call stop() after an explicit stop. The
  // flag is not reset, so the object cannot serve again.
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) {
    const char c = 's';
    (void)!::write(wake_[1], &c, 1);
  }
  {
    // Set under the lock, so once this block ends no callback writes to the pipe and its
    // descriptors can be closed below.
    std::lock_guard<std::mutex> lock(mailbox_->mutex);
    mailbox_->closed = true;
  }
  if (thread_.joinable()) thread_.join();
  for (size_t i = clients_.size(); i > 0; --i) close_client(i - 1);
  for (int& fd : wake_)
    if (fd >= 0) ::close(std::exchange(fd, -1));
  if (listen_fd_ >= 0) ::close(std::exchange(listen_fd_, -1));
}

void Server::run() {
  std::vector<pollfd> fds;
  while (!stopping_.load()) {
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const Client& c : clients_) {
      // While a write is carried, further bytes stay in the socket, so c.in does not grow; poll()
      // reports hang-ups regardless.
      short events = c.waiting ? 0 : POLLIN;
      if (!c.out.empty()) events |= POLLOUT;
      fds.push_back({c.fd, events, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
      finish_writes();
    }
    // Clients from the back, so that closing one leaves the others' indexes as polled.
    for (size_t i = clients_.size(); i > 0; --i) {
      // fds holds the pipe and the listener first, so client i - 1 is at i + 1: client 0 at index
      // 2.
      const pollfd& p = fds[i + 1];
      Client& c = clients_[i - 1];
      bool keep = true;
      if (p.revents & (POLLERR | POLLNVAL)) keep = false;
      else if (p.revents & (POLLIN | POLLHUP)) keep = read_client(c);
      if (keep && !c.out.empty() && (p.revents & POLLOUT)) keep = flush(c);
      if (!keep) close_client(i - 1);
    }
    // Accepting comes last: a client added earlier would have no pollfd in this round.
    if (fds[1].revents & POLLIN) accept_client();
  }
}

void Server::accept_client() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  // Bounded: a client beyond the last is closed at once rather than left waiting.
  if (clients_.size() >= kMaxClients) {
    ::close(fd);
    return;
  }
  Client c;
  c.fd = fd;
  c.serial = next_serial_++;
  clients_.push_back(std::move(c));
}

void Server::close_client(size_t i) {
  ::close(clients_[i].fd);
  clients_.erase(clients_.begin() + static_cast<long>(i));
}

bool Server::read_client(Client& c) {
  uint8_t buffer[512];
  for (;;) {
    const ssize_t n = ::read(c.fd, buffer, sizeof buffer);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    c.in.insert(c.in.end(), buffer, buffer + n);
    // A client that sends faster than it reads its replies gets no further.
    if (c.in.size() > 4 * (kHeader + kMaxPdu)) break;
  }
  return serve_frames(c);
}

bool Server::serve_frames(Client& c) {
  while (!c.waiting && c.in.size() >= kHeader) {
    const int protocol = (c.in[2] << 8) | c.in[3];
    // Counts the unit id and the PDU, not the six bytes before them. A 5-byte PDU gives length 6
    // and a frame of 12 bytes. The minimum of 2 below guarantees a function code, so pdu[0]
    // exists.
    const size_t length = static_cast<size_t>((c.in[4] << 8) | c.in[5]);
    // Not Modbus, or a frame beyond the protocol's bound: the connection is dropped.
    if (protocol != 0 || length < 2 || length > kMaxPdu + 1) return false;
    if (c.in.size() < 6 + length) break;
    const std::vector<uint8_t> header(c.in.begin(), c.in.begin() + kHeader);
    const std::vector<uint8_t> pdu(c.in.begin() + kHeader, c.in.begin() + 6 + length);
    c.in.erase(c.in.begin(), c.in.begin() + 6 + static_cast<long>(length));
    const int unit_id = header[6];
    UnitState unit;
    if (!image_->find(unit_id, unit)) {
      send(c, header, exception_pdu(pdu[0], kTargetFailed));
      continue;
    }
    Answer a = answer(unit, pdu, options_.allow_control, site::WallClock::now());
    if (a.writes.empty()) {
      send(c, header, a.pdu);
      continue;
    }
    auto pending = std::make_shared<Pending>();
    pending->serial = c.serial;
    pending->header = header;
    pending->reply = std::move(a.pdu);
    pending->function = pdu[0];
    // Set to the full count before the first submit, because a command may finish on another
    // thread before the next is submitted.
    pending->left = a.writes.size();
    c.waiting = true;
    for (site::ControlCommand& command : a.writes) {
      command.unit = unit.name;
      auto done = [mailbox = mailbox_, pending](const site::ControlOutcome& outcome) {
        std::lock_guard<std::mutex> lock(mailbox->mutex);
        if (!outcome.confirmed) pending->failed = true;
        // The last command to finish posts the request, so one with two writes gets a single
        // reply, a failure if either was not confirmed.
        if (--pending->left > 0 || mailbox->closed) return;
        mailbox->done.push_back(pending);
        const char w = 'w';
        (void)!::write(mailbox->wake_fd, &w, 1);
      };
      std::string error;
      command.done = done;
      // A refused command runs the callback right here as a failure, so the count still reaches
      // zero and the client is released. The mailbox mutex must therefore be free at this point.
      if (!gate_.submit(std::move(command), error)) done(site::ControlOutcome{});
    }
  }
  return true;
}

void Server::finish_writes() {
  std::vector<std::shared_ptr<Pending>> done;
  {
    std::lock_guard<std::mutex> lock(mailbox_->mutex);
    // Taken out so that the lock is released before serve_frames, which may run a callback that
    // locks the same mutex on this thread.
    done.swap(mailbox_->done);
  }
  for (const auto& p : done) {
    for (Client& c : clients_) {
      if (c.serial != p->serial) continue;
      c.waiting = false;
      send(c, p->header, p->failed ? exception_pdu(p->function, kDeviceFailure) : p->reply);
      // Requests that came while the write was carried.
      if (!serve_frames(c)) {
        // A malformed frame queued behind the write: the connection ends at the next poll.
        c.in.clear();
        ::shutdown(c.fd, SHUT_RDWR);
      }
    }
  }
}

void Server::send(Client& c, const std::vector<uint8_t>& header, const std::vector<uint8_t>& pdu) {
  if (c.out.size() > kMaxBacklog) return;
  // Worked out anew for the reply: a 2-byte PDU gives 3. The transaction and protocol fields are
  // echoed, which lets the client match the reply to its request.
  const size_t length = pdu.size() + 1;
  c.out.insert(c.out.end(), header.begin(), header.begin() + 4);
  c.out.push_back(static_cast<uint8_t>(length >> 8));
  c.out.push_back(static_cast<uint8_t>(length & 0xFF));
  c.out.push_back(header[6]);
  c.out.insert(c.out.end(), pdu.begin(), pdu.end());
  flush(c);
}

bool Server::flush(Client& c) {
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full socket buffer is no failure: the rest stays in c.out, and run() asks for POLLOUT
      // while that is not empty.
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    c.out.erase(c.out.begin(), c.out.begin() + n);
  }
  return true;
}

}  // namespace modbus_tcp
