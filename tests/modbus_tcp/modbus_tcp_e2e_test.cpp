// The Modbus TCP face end to end: velmora-host serve on a simulated site, read and written by
// mbpoll (an independent Modbus TCP client) at the addresses of the published map.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "process.h"
#include "tests/support/wait.h"
#include "tools/site/signal_catalog.h"

namespace {

using test_support::wait_until;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A plain TCP connection to the face on the loopback, -1 when refused.
int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The address of `point` in `table` as the published map gives it, -1 when it is not there.
int map_address(const std::string& point, const std::string& table) {
  std::ifstream in(VELMORA_MAP_CSV);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "point,table,address,scale,unit");
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream s(line);
    for (std::string part; std::getline(s, part, ',');) f.push_back(part);
    if (f.size() >= 3 && f[0] == point && f[1] == table) return std::stoi(f[2]);
  }
  return -1;
}

// mbpoll once against the face: `type` as mbpoll's -t, 0-based `address`; values to write, if any.
e2e::Result mbpoll(int port, int unit_id, const std::string& type, int address,
                   const std::vector<std::string>& write = {}) {
  std::vector<std::string> argv = {"mbpoll", "-m", "tcp", "-a", std::to_string(unit_id), "-t", type,
                                   "-B", "-0", "-r", std::to_string(address), "-1", "-o", "5",
                                   "-p", std::to_string(port), "127.0.0.1"};
  argv.insert(argv.end(), write.begin(), write.end());
  return e2e::run(argv, 30);
}

// The value mbpoll printed for its first reference ("[N]: \t237"), or "" when none.
std::string read_value(const e2e::Result& r) {
  const size_t at = r.out.find("]: ");
  if (at == std::string::npos) return "";
  size_t from = r.out.find_first_not_of(" \t", at + 3);
  const size_t end = r.out.find_first_of(" \r\n", from);
  return r.out.substr(from, end - from);
}

Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  r->parse(text.data(), text.data() + text.size(), &v, &errors);
  return v;
}

std::string body_of(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// Two units on a simulated line; crac-2's return air 23.7 C. crac-2 answers as unit id 7.
std::string write_site(const e2e::TempDir& dir) {
  dir.write("crac2.json", R"({"registers": {"7005": 237}})");
  return dir.write("site.json", R"({
  "name": "hall-b",
  "modbus_tcp": {"unit_ids": {"crac-2": 7}},
  "lines": [{"units": [
    {"name": "crac-1", "slave": 1, "interval_s": 0.2},
    {"name": "crac-2", "slave": 2, "interval_s": 0.2, "scenario": "crac2.json"}]}]
})");
}

struct Serve {
  Serve(const e2e::TempDir& dir, const std::vector<std::string>& more)
      : process(args(dir, more), dir.file("out"), dir.file("err")) {
    page = e2e::port_of(e2e::served_address(dir.file("err")));
    modbus = e2e::port_of(e2e::served_address(dir.file("err"), "Modbus TCP on "));
  }
  static std::vector<std::string> args(const e2e::TempDir& dir, const std::vector<std::string>& more) {
    std::vector<std::string> a = {"serve", "--site", write_site(dir), "--listen", "127.0.0.1:0",
                                  "--modbus-tcp", "127.0.0.1:0", "--log", dir.file("plugin.log")};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  e2e::Background process;
  int page = 0;
  int modbus = 0;
};

}  // namespace

// crac-2's return air read through the map equals the document's value, by two clients at once;
// an unknown unit id is told 0x0B; without --allow-control a write is refused.
TEST(ModbusTcpEndToEnd, ReadsTheDocumentsValueByTwoClients) {
  e2e::TempDir dir;
  Serve serve(dir, {});
  ASSERT_GT(serve.modbus, 0) << e2e::read_file(dir.file("err"));
  EXPECT_TRUE(contains(e2e::read_file(dir.file("err")), "(read-only)"));
  const int temp = map_address("indoor.return_air_temp_avg", "input");
  ASSERT_GE(temp, 0);

  e2e::Result r;
  ASSERT_TRUE(wait_until([&] {
    r = mbpoll(serve.modbus, 7, "3:int", temp);
    return r.exit_code == 0 && read_value(r) == "237";
  })) << r.out << r.err;

  // The document's number, times the map's scale.
  const std::string address = "127.0.0.1:" + std::to_string(serve.page);
  const Json::Value doc = parse(body_of(e2e::http_get(address, "/api/units/crac-2/document")));
  const int s = site::find_signal("indoor.return_air_temp_avg");
  const Json::Value& in_doc = doc[site::signal_catalog()[s].name];
  ASSERT_TRUE(in_doc.isDouble()) << doc.toStyledString().substr(0, 300);
  EXPECT_EQ(std::lround(in_doc.asDouble() * 10), std::stol(read_value(r)));

  // Two clients at once, each polling several times while the other does, and a third that
  // stays connected throughout and is answered afterwards.
  const int idle = connect_to(serve.modbus);
  ASSERT_GE(idle, 0);
  e2e::Result a, b;
  auto many = [&](e2e::Result& out) {
    // mbpoll polls until stopped: two seconds of it, each line out as it is printed.
    out = e2e::run({"timeout", "-s", "INT", "3", "stdbuf", "-oL", "mbpoll", "-m", "tcp", "-a", "7", "-t", "3:int", "-B", "-0", "-r",
                    std::to_string(temp), "-c", "1", "-l", "50", "-o", "5", "-p",
                    std::to_string(serve.modbus), "127.0.0.1"},
                   10);
  };
  std::thread one([&] { many(a); }), two([&] { many(b); });
  one.join();
  two.join();
  for (const e2e::Result* x : {&a, &b}) {
    size_t polls = 0;
    for (size_t at = 0; (at = x->out.find("]: \t237", at)) != std::string::npos; ++at) ++polls;
    EXPECT_GE(polls, 2u) << x->out << x->err;
    EXPECT_FALSE(contains(x->out + x->err, "failed")) << x->out << x->err;
  }
  // Function 04, two registers at the map's address, unit id 7, transaction 0x0102.
  const uint8_t ask[] = {0x01, 0x02, 0, 0, 0, 6, 7, 0x04, static_cast<uint8_t>(temp >> 8),
                         static_cast<uint8_t>(temp & 0xFF), 0, 2};
  ASSERT_EQ(write(idle, ask, sizeof ask), static_cast<ssize_t>(sizeof ask));
  uint8_t reply[32] = {};
  size_t got = 0;
  while (got < 13) {
    const ssize_t n = read(idle, reply + got, sizeof reply - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(idle);
  ASSERT_EQ(got, 13u);
  EXPECT_EQ(std::vector<uint8_t>(reply, reply + 13),
            (std::vector<uint8_t>{0x01, 0x02, 0, 0, 0, 7, 7, 0x04, 4, 0, 0, 0, 237}));

  // Sixteen clients at most: a seventeenth is closed at once, the sixteen are answered.
  std::vector<int> held;
  for (int i = 0; i < 16; ++i) held.push_back(connect_to(serve.modbus));
  const int extra = connect_to(serve.modbus);
  ASSERT_GE(extra, 0);
  uint8_t byte = 0;
  EXPECT_EQ(read(extra, &byte, 1), 0);
  close(extra);
  for (const int fd : held) {
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, ask, sizeof ask), static_cast<ssize_t>(sizeof ask));
    got = 0;
    while (got < 13) {
      const ssize_t n = read(fd, reply + got, sizeof reply - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, 13u);
    close(fd);
  }

  // crac-1 is unit id 1 (its position); nothing is unit id 2.
  EXPECT_EQ(mbpoll(serve.modbus, 1, "1", map_address("unit.online", "discrete")).exit_code, 0);
  const e2e::Result unknown = mbpoll(serve.modbus, 2, "3:int", temp);
  EXPECT_NE(unknown.exit_code, 0);
  EXPECT_TRUE(contains(unknown.out + unknown.err, "Target device failed to respond"))
      << unknown.out << unknown.err;

  const e2e::Result refused =
      mbpoll(serve.modbus, 7, "4", map_address("unit.return_air_temp_setpoint", "holding"), {"255"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_TRUE(contains(refused.out + refused.err, "Illegal function")) << refused.out << refused.err;

  const e2e::Result stopped = serve.process.stop(SIGINT);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

// With --allow-control a set-point written through the map reaches the unit, is confirmed (the
// reply comes once the unit echoed it) and reads back from the unit's own register.
TEST(ModbusTcpEndToEnd, SetPointWrittenWithControlAllowed) {
  e2e::TempDir dir;
  Serve serve(dir, {"--allow-control"});
  ASSERT_GT(serve.modbus, 0) << e2e::read_file(dir.file("err"));
  const int set_point = map_address("unit.return_air_temp_setpoint", "holding");
  ASSERT_GE(set_point, 0);
  e2e::Result before;
  ASSERT_TRUE(wait_until([&] {
    before = mbpoll(serve.modbus, 7, "4", set_point);
    return before.exit_code == 0;
  })) << before.out << before.err;
  EXPECT_NE(read_value(before), "255");

  const e2e::Result written = mbpoll(serve.modbus, 7, "4", set_point, {"255"});
  EXPECT_EQ(written.exit_code, 0) << written.out << written.err;
  EXPECT_TRUE(contains(written.out, "Written 1 references")) << written.out;
  e2e::Result after;
  EXPECT_TRUE(wait_until([&] {
    after = mbpoll(serve.modbus, 7, "4", set_point);
    return read_value(after) == "255";
  })) << after.out << after.err;
  // The command as the site tells it, under the unit it went to.
  EXPECT_TRUE(test_support::wait_for_text(dir.file("err"), "control return-temp 25.5: status 0, confirmed"))
      << e2e::read_file(dir.file("err"));

  const e2e::Result stopped = serve.process.stop(SIGINT);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

// Off the loopback only when asked for: Modbus TCP has no authentication.
TEST(ModbusTcpEndToEnd, OffTheLoopbackOnlyWhenAsked) {
  e2e::TempDir dir;
  const std::string site = write_site(dir);
  const e2e::Result r = e2e::host({"poll", "--site", site, "--cycles", "1", "--modbus-tcp", "0.0.0.0:0"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(contains(r.err, "0.0.0.0 is off the loopback: Modbus TCP has no authentication")) << r.err;
  const e2e::Result open =
      e2e::host({"poll", "--site", site, "--cycles", "1", "--modbus-tcp", "0.0.0.0:0", "--modbus-tcp-open"});
  EXPECT_EQ(open.exit_code, 0) << open.err;
  EXPECT_TRUE(contains(open.err, "Modbus TCP on 0.0.0.0:")) << open.err;
}
