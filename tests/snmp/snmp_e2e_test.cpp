// The SNMP face end to end: velmora-host on a simulated site as an AgentX subagent of a private
// snmpd (its own socket and loopback port), read with snmpget and snmpwalk, its notifications
// received by snmptrapd through the master's trap2sink; snmpd going away and coming back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "process.h"
#include "tests/support/wait.h"
#include "tools/site/signal_catalog.h"

namespace {

using test_support::wait_until;

const std::string kBase = ".1.3.6.1.4.1.32473";

bool have(const char* program) {
  return e2e::run({"sh", "-c", std::string("command -v ") + program}).exit_code == 0;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A loopback UDP port nobody had a moment ago.
int free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(a.sin_port);
}

// A program of the net-snmp suite in the background, its output in a file; ended with SIGTERM.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& argv, const std::string& log, const std::vector<std::string>& env) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(fd);
  }
  ~Daemon() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// snmpd as the AgentX master on a socket of the test's own, answering v2c on a loopback port and
// sending notifications to snmptrapd's port; snmptrapd printing every one it gets.
struct Snmp {
  explicit Snmp(const e2e::TempDir& dir)
      : dir(dir), socket(dir.file("agentx.sock")), port(free_udp_port()), trap_port(free_udp_port()),
        env(e2e::clean_environment({"SNMP_PERSISTENT_DIR=" + dir.file("snmp-state"), "MIBS="})) {
    dir.write("snmpd.conf", "master agentx\nagentXSocket " + socket + "\nagentaddress udp:127.0.0.1:" +
                                std::to_string(port) + "\nrocommunity public 127.0.0.1\ntrap2sink 127.0.0.1:" +
                                std::to_string(trap_port) + " public\n");
    dir.write("snmptrapd.conf", "disableAuthorization yes\nsnmpTrapdAddr udp:127.0.0.1:" +
                                    std::to_string(trap_port) + "\n");
  }
  void start_trapd() {
    trapd = std::make_unique<Daemon>(
        std::vector<std::string>{"snmptrapd", "-f", "-Lo", "-C", "-c", dir.file("snmptrapd.conf"), "-On", "-n"},
        dir.file("traps"), env);
  }
  // Started, and answering its own objects.
  bool start_snmpd() {
    snmpd = std::make_unique<Daemon>(
        // Without the SMUX module, which would take the one SMUX port of the machine (as root).
        std::vector<std::string>{"snmpd", "-f", "-Lo", "-C", "-c", dir.file("snmpd.conf"), "-I", "-smux"},
        dir.file("snmpd.log"), env);
    return wait_until([&] { return get(".1.3.6.1.2.1.1.3.0").exit_code == 0; });
  }
  e2e::Result get(const std::string& oid) const {
    return e2e::run({"snmpget", "-v2c", "-c", "public", "-On", "-t", "1", "-r", "1",
                     "127.0.0.1:" + std::to_string(port), oid}, 30, env);
  }
  e2e::Result walk(const std::vector<std::string>& more) const {
    std::vector<std::string> argv = {"snmpwalk", "-v2c", "-c", "public", "-t", "2", "-r", "1"};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.insert(argv.end() - (more.empty() ? 0 : 1), "127.0.0.1:" + std::to_string(port));
    return e2e::run(argv, 60, env);
  }

  const e2e::TempDir& dir;
  std::string socket;
  int port;
  int trap_port;
  std::vector<std::string> env;
  std::unique_ptr<Daemon> snmpd, trapd;
};

// The value part of "OID = TYPE: value", without quotes; "" when there is none.
std::string value_of(const e2e::Result& r) {
  std::smatch m;
  if (!std::regex_search(r.out, m, std::regex(R"re(= [A-Za-z0-9]+: "?([^"\n]*?)"?\n)re"))) return "";
  return m[1];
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

// Two units on a simulated line; crac-2's return air 23.7 C, and its model loses its fan after
// 100 model seconds and has it back at 220, at 20 model seconds a second.
std::string write_site(const e2e::TempDir& dir, const std::string& snmp_key) {
  dir.write("crac2.json", R"({"registers": {"7005": 237},
    "events": [{"at_s": 100, "fault": "fan_failure"}, {"at_s": 220, "repair": "fan_failure"}]})");
  return dir.write("site.json", R"({
  "name": "hall-s", "speed": 20,)" + snmp_key + R"(
  "lines": [{"units": [
    {"name": "crac-1", "slave": 1, "interval_s": 0.2},
    {"name": "crac-2", "slave": 2, "interval_s": 0.2, "model": {"seed": 1}, "scenario": "crac2.json"}]}]
})");
}

// Each notification snmptrapd printed: its OID and the texts it carried, in order.
struct Trap {
  std::string oid;
  std::vector<std::string> texts;
};
std::vector<Trap> traps_in(const std::string& log) {
  std::vector<Trap> out;
  const std::regex trap_oid(R"(\.1\.3\.6\.1\.6\.3\.1\.1\.4\.1\.0 = OID: (\S+))");
  const std::regex text(R"re(= STRING: "([^"]*)")re");
  for (const std::string& line : e2e::lines(log)) {
    std::smatch m;
    if (!std::regex_search(line, m, trap_oid)) continue;
    Trap t;
    t.oid = m[1];
    for (auto it = std::sregex_iterator(line.begin(), line.end(), text); it != std::sregex_iterator(); ++it)
      t.texts.push_back((*it)[1]);
    out.push_back(t);
  }
  return out;
}

bool have_all() {
  for (const char* p : {"snmpd", "snmptrapd", "snmpget", "snmpwalk"})
    if (!have(p)) return false;
  return true;
}

}  // namespace

// crac-2's return-air temperature read through snmpd equals the document's; the alarm the
// scenario raises and clears reaches snmptrapd as two notifications naming the unit and point.
TEST(SnmpEndToEnd, ReadsTheDocumentsValueAndTellsTheAlarm) {
  if (!have_all()) GTEST_SKIP() << "net-snmp's snmpd, snmptrapd and clients are not installed";
  e2e::TempDir dir;
  Snmp snmp(dir);
  snmp.start_trapd();
  ASSERT_TRUE(test_support::wait_for_text(dir.file("traps"), "NET-SNMP version")) << e2e::read_file(dir.file("traps"));
  ASSERT_TRUE(snmp.start_snmpd()) << e2e::read_file(dir.file("snmpd.log"));
  e2e::Background serve({"serve", "--site", write_site(dir, ""), "--listen", "127.0.0.1:0",
                         "--snmp-agentx", snmp.socket, "--log", dir.file("plugin.log")},
                        dir.file("out"), dir.file("err"));
  const int page = e2e::port_of(e2e::served_address(dir.file("err")));
  ASSERT_GT(page, 0) << e2e::read_file(dir.file("err"));

  const int p = site::find_signal("indoor.return_air_temp_avg");
  ASSERT_GE(p, 0);
  const std::string row = ".2." + std::to_string(p + 1);  // crac-2 is the site's second unit
  e2e::Result text;
  ASSERT_TRUE(wait_until([&] {
    text = snmp.get(kBase + ".1.3.1.6" + row);
    return value_of(text) == "23.7";
  })) << text.out << text.err << e2e::read_file(dir.file("err"));
  const std::string integer = value_of(snmp.get(kBase + ".1.3.1.4" + row));
  const std::string decimals = value_of(snmp.get(kBase + ".1.3.1.5" + row));
  EXPECT_EQ(value_of(snmp.get(kBase + ".1.3.1.2" + row)), "indoor.return_air_temp_avg");
  EXPECT_EQ(value_of(snmp.get(kBase + ".1.3.1.7" + row)), site::signal_catalog()[p].unit);

  // The document's number, as text and as the integer with its decimals.
  const std::string address = "127.0.0.1:" + std::to_string(page);
  const Json::Value doc = parse(body_of(e2e::http_get(address, "/api/units/crac-2/document")));
  const Json::Value& in_doc = doc[site::signal_catalog()[p].name];
  ASSERT_TRUE(in_doc.isDouble()) << doc.toStyledString().substr(0, 300);
  ASSERT_FALSE(integer.empty());
  ASSERT_FALSE(decimals.empty());
  char shown[64];
  std::snprintf(shown, sizeof shown, "%.*f", std::stoi(decimals), in_doc.asDouble());
  EXPECT_EQ(value_of(text), shown);
  EXPECT_EQ(std::stol(integer), std::lround(in_doc.asDouble() * std::pow(10, std::stoi(decimals))));

  // A walk by the module's names: the tools read it as shipped.
  const e2e::Result named = snmp.walk({"-M", std::string(VELMORA_BASE_MODULES) + ":" + VELMORA_MIB_DIR, "-m",
                                       "VELMORA-MIB", "VELMORA-MIB::velmoraUnitName"});
  EXPECT_TRUE(contains(named.out, "VELMORA-MIB::velmoraUnitName.1 = STRING: crac-1")) << named.out << named.err;
  EXPECT_TRUE(contains(named.out, "VELMORA-MIB::velmoraUnitName.2 = STRING: crac-2")) << named.out;

  // The fan failure raises an alarm and its repair clears it: both told, naming one point.
  std::vector<Trap> traps;
  auto find = [&](const std::string& oid) -> const Trap* {
    for (const Trap& t : traps)
      if (t.oid == oid && !t.texts.empty() && t.texts[0] == "crac-2") return &t;
    return nullptr;
  };
  ASSERT_TRUE(wait_until([&] {
    traps = traps_in(e2e::read_file(dir.file("traps")));
    return find(kBase + ".0.1") != nullptr && find(kBase + ".0.2") != nullptr;
  }, 60)) << e2e::read_file(dir.file("traps")) << e2e::read_file(dir.file("err"));
  const Trap raised = *find(kBase + ".0.1");
  const Trap cleared = *find(kBase + ".0.2");
  ASSERT_EQ(raised.texts.size(), 3u);
  EXPECT_EQ(raised.texts, cleared.texts);
  const int alarm = site::find_signal(raised.texts[1]);
  ASSERT_GE(alarm, 0) << raised.texts[1];
  EXPECT_EQ(site::signal_catalog()[alarm].kind, site::SignalKind::alarm);
  EXPECT_EQ(raised.texts[2], site::signal_catalog()[alarm].label);
  // Each unit came online, and said so.
  EXPECT_NE(find(kBase + ".0.4"), nullptr);

  const e2e::Result stopped = serve.stop(SIGINT);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

// Set by the site file, under a base of its own; started before snmpd is there, and snmpd
// restarted mid-run: the subagent finds it, and finds it again.
TEST(SnmpEndToEnd, SurvivesSnmpdComingAndGoing) {
  if (!have_all()) GTEST_SKIP() << "net-snmp's snmpd, snmptrapd and clients are not installed";
  e2e::TempDir dir;
  Snmp snmp(dir);
  const std::string base = ".1.3.6.1.4.1.99.7";
  const std::string site =
      write_site(dir, R"( "snmp": {"agentx": ")" + snmp.socket + R"(", "base_oid": "1.3.6.1.4.1.99.7"},)");
  e2e::Background poll({"poll", "--site", site}, dir.file("out"), dir.file("err"));
  ASSERT_TRUE(test_support::wait_for_text(dir.file("err"), "SNMP subagent of " + snmp.socket + " under 1.3.6.1.4.1.99.7"))
      << e2e::read_file(dir.file("err"));
  const std::string name = base + ".1.2.1.2.2";
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(snmp.start_snmpd()) << e2e::read_file(dir.file("snmpd.log"));
    e2e::Result r;
    EXPECT_TRUE(wait_until([&] {
      r = snmp.get(name);
      return value_of(r) == "crac-2";
    })) << "round " << round << ": " << r.out << r.err << e2e::read_file(dir.file("err"));
    snmp.snmpd->stop();
  }
  const e2e::Result stopped = poll.stop(SIGINT);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_TRUE(contains(stopped.err, "SNMP: AgentX master disconnected us")) << stopped.err;
}

// The socket and the site file's member are checked before anything starts: AgentX has no
// authentication of its own, and a base that is no OID under the internet arc is refused.
TEST(SnmpEndToEnd, RefusesBadSettingsBeforeStarting) {
  struct Case {
    std::string site_key;                // the site file's "snmp" member, if any
    std::vector<std::string> options;    // more command-line options
    std::string said;
  };
  const std::vector<Case> cases = {
      {"", {"--snmp-agentx", "tcp:192.0.2.1:705"}, "SNMP: 'tcp:192.0.2.1:705' is not an AgentX socket"},
      {"", {"--snmp-agentx", "agentx.sock"}, "SNMP: 'agentx.sock' is not an AgentX socket"},
      {R"( "snmp": 5,)", {}, "snmp: must be an object"},
      {R"( "snmp": {"agentx": ""},)", {}, "snmp.agentx"},
      {R"( "snmp": {"community": "public"},)", {}, "community"},
      {R"( "snmp": {"base_oid": "1.2.3"},)", {}, "snmp.base_oid: '1.2.3' must have 5..100 arcs"},
      {R"( "snmp": {"base_oid": "1.3.6.1.4.1.x"},)", {}, "snmp.base_oid: '1.3.6.1.4.1.x' is not an object identifier"},
  };
  for (const Case& c : cases) {
    e2e::TempDir dir;
    std::vector<std::string> args = {"poll", "--site", write_site(dir, c.site_key), "--cycles", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const e2e::Result r = e2e::host(args);
    EXPECT_EQ(r.exit_code, 2) << c.said << ": " << r.err;
    EXPECT_TRUE(contains(r.err, c.said)) << r.err;
    EXPECT_FALSE(contains(r.err, "cycle 1")) << c.said << ": the site started";
  }
}
