#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/modbus_tcp/unit_image.h"

// The Modbus TCP listener: one thread, a poll() loop over the listening socket and at most
// kMaxClients connections, each request answered from the unit image. Writes go to the site's
// control gate, and their reply waits, without holding up other clients, until the unit has
// confirmed or refused them.
namespace modbus_tcp {

constexpr size_t kMaxClients = 16;

struct ServerOptions {
  std::string host = "127.0.0.1";  // IPv4; off the loopback only when `open`
  int port = 502;                  // 0: a free one
  bool open = false;
  bool allow_control = false;
};

// "ADDR:PORT" (an IPv4 address, a port 0..65535). False with the reason.
bool parse_address(const std::string& text, std::string& host, int& port, std::string& error);

class Server {
 public:
  Server(std::shared_ptr<UnitImage> image, site::ControlGate& gate, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts answering. False with the reason.
  bool start(std::string& error);
  void stop();
  int port() const { return port_; }  // the bound port, once started

 private:
  struct Client {
    int fd = -1;
    uint64_t serial = 0;         // tells a finished write its client from a later one on the fd
    std::vector<uint8_t> in;     // bytes of a frame not yet whole
    std::vector<uint8_t> out;    // reply bytes not yet sent
    bool waiting = false;        // a write is being carried: its further requests wait
  };
  // A write carried through the gate: the reply once all its commands are done.
  struct Pending {
    uint64_t serial = 0;
    std::vector<uint8_t> header;  // MBAP header of the request (transaction, protocol, unit)
    std::vector<uint8_t> reply;   // PDU when every command was confirmed
    uint8_t function = 0;
    size_t left = 0;
    bool failed = false;
  };

  void run();
  void accept_client();
  bool read_client(Client& c);   // false: the connection is done
  bool serve_frames(Client& c);  // false: a malformed frame
  void finish_writes();
  void send(Client& c, const std::vector<uint8_t>& header, const std::vector<uint8_t>& pdu);
  bool flush(Client& c);
  void close_client(size_t i);

  std::shared_ptr<UnitImage> image_;
  site::ControlGate& gate_;
  ServerOptions options_;
  void* ctx_ = nullptr;  // modbus_t
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::vector<Client> clients_;
  uint64_t next_serial_ = 1;

  // Where the gate's callbacks (on the lines' threads) leave finished writes: shared with them,
  // so that one coming after the server has gone finds it closed.
  struct Mailbox {
    std::mutex mutex;
    std::vector<std::shared_ptr<Pending>> done;
    int wake_fd = -1;
    bool closed = false;
  };
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
};

}  // namespace modbus_tcp
