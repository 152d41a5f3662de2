#include "tools/snmp/agent.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <future>
#include <iostream>
#include <type_traits>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

namespace snmp {

static_assert(std::is_same<oid, unsigned long>::value, "object identifier arcs are unsigned long");

namespace {

const char* const kName = "velmora";

// While the library starts it loads its default MIB modules, which a subagent does not need and
// the system may not have: what it says of them then is not worth the operator's attention.
bool quiet_start = false;

// The library's messages, on stderr as the host's own: one line each, under its name.
int log_line(int, int, void* server, void*) {
  const auto* m = static_cast<const snmp_log_message*>(server);
  if (m == nullptr || m->msg == nullptr) return 0;
  std::string text = m->msg;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return 0;
  if (quiet_start && (text.rfind("Cannot find module", 0) == 0 || text.rfind("MIB search path", 0) == 0 ||
                      text.rfind("Created directory", 0) == 0))
    return 0;
  std::cerr << "velmora-host: SNMP: " << text << std::endl;
  return 0;
}

// What the handler answers from: rebuilt on the agent's thread when the image has changed.
struct Served {
  std::shared_ptr<SnmpImage> image;
  AgentOptions options;
  uint64_t generation = ~0ULL;
  View view;

  const View& current() {
    const uint64_t g = image->generation();
    if (g != generation) {
      view = View(image->snapshot(), options.base, options.version);
      generation = g;
    }
    return view;
  }
};

void set_value(netsnmp_variable_list* vb, const Var& v) {
  switch (v.type) {
    case Var::Type::text:
      snmp_set_var_typed_value(vb, ASN_OCTET_STR, v.text.data(), v.text.size());
      break;
    case Var::Type::integer: {
      const long n = static_cast<long>(v.number);
      snmp_set_var_typed_value(vb, ASN_INTEGER, &n, sizeof n);
      break;
    }
    case Var::Type::gauge:
    case Var::Type::unsigned32:
    case Var::Type::counter: {
      const u_long n = static_cast<u_long>(v.number);
      snmp_set_var_typed_value(vb, v.type == Var::Type::counter ? ASN_COUNTER : ASN_GAUGE, &n, sizeof n);
      break;
    }
  }
}

int handle(netsnmp_mib_handler* handler, netsnmp_handler_registration*,
           netsnmp_agent_request_info* info, netsnmp_request_info* requests) {
  Served& served = *static_cast<Served*>(handler->myvoid);
  const View& view = served.current();
  for (netsnmp_request_info* r = requests; r != nullptr; r = r->next) {
    if (r->processed) continue;
    const Oid asked(r->requestvb->name, r->requestvb->name + r->requestvb->name_length);
    switch (info->mode) {
      case MODE_GET:
        if (const Entry* e = view.get(asked))
          set_value(r->requestvb, e->value);
        else
          netsnmp_set_request_error(info, r, SNMP_NOSUCHINSTANCE);
        break;
      case MODE_GETNEXT:
        // Past our last object the request is left unanswered: the agent goes on to the next
        // registration (or tells the end of the view).
        if (const Entry* e = view.next(asked)) {
          snmp_set_var_objid(r->requestvb, e->oid.data(), e->oid.size());
          set_value(r->requestvb, e->value);
        }
        break;
      default:
        netsnmp_set_request_error(info, r, SNMP_ERR_NOTWRITABLE);
    }
  }
  return SNMP_ERR_NOERROR;
}

void add_var(netsnmp_variable_list** list, const Entry& e) {
  const Var& v = e.value;
  switch (v.type) {
    case Var::Type::text:
      snmp_varlist_add_variable(list, e.oid.data(), e.oid.size(), ASN_OCTET_STR, v.text.data(), v.text.size());
      break;
    case Var::Type::integer: {
      const long n = static_cast<long>(v.number);
      snmp_varlist_add_variable(list, e.oid.data(), e.oid.size(), ASN_INTEGER, &n, sizeof n);
      break;
    }
    default: {
      const u_long n = static_cast<u_long>(v.number);
      snmp_varlist_add_variable(list, e.oid.data(), e.oid.size(),
                                v.type == Var::Type::counter ? ASN_COUNTER : ASN_GAUGE, &n, sizeof n);
    }
  }
}

}  // namespace

Agent::Agent(std::shared_ptr<SnmpImage> image, AgentOptions options)
    : image_(std::move(image)), options_(std::move(options)) {}

Agent::~Agent() { stop(); }

Agent::Pipe::~Pipe() {
  for (int f : fd)
    if (f >= 0) close(f);
}

void Agent::Pipe::poke() const {
  if (fd[1] < 0) return;
  const char byte = 1;
  // A full pipe already wakes the thread.
  [[maybe_unused]] const ssize_t n = write(fd[1], &byte, 1);
}

std::function<void()> Agent::waker() const {
  std::shared_ptr<Pipe> pipe = wake_;
  return [pipe] { pipe->poke(); };
}

bool Agent::start(std::string& error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/velmora-snmp.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    error = "SNMP: a private folder for the agent library: " + pattern + ": " + std::strerror(errno);
    return false;
  }
  state_dir_ = pattern;
  if (pipe2(wake_->fd, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("SNMP: ") + std::strerror(errno);
    return false;
  }
  std::promise<std::string> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    // The library's own settings, before it starts: a subagent of the master at our socket,
    // reading no configuration file and keeping no state on disk (nothing under /var/lib/snmp),
    // its timers run from the loop below rather than by SIGALRM in a threaded process, its
    // messages on stderr.
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, options_.socket.c_str());
    netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, options_.ping_s);
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_NO_ROOT_ACCESS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_ALARM_DONT_USE_SIG, 1);
    // What the library still makes on start (an empty folder of certificate indexes) goes into a
    // folder of our own, removed at the end, rather than into snmpd's /var/lib/snmp.
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, state_dir_.c_str());
    // A subagent answers by number: it needs no MIB module, and none is looked for.
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIBDIRS, "/nonexistent");
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, log_line, nullptr);
    netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_INFO);
    quiet_start = true;
    if (init_agent(kName) != 0) {
      started.set_value("SNMP: the agent library did not start");
      return;
    }
    Served served;
    served.image = image_;
    served.options = options_;
    netsnmp_handler_registration* reg = netsnmp_create_handler_registration(
        kName, handle, options_.base.data(), options_.base.size(), HANDLER_CAN_RONLY);
    if (reg == nullptr) {
      started.set_value("SNMP: could not register the subtree");
      return;
    }
    reg->handler->myvoid = &served;
    if (netsnmp_register_handler(reg) != MIB_REGISTERED_OK) {
      started.set_value("SNMP: could not register " + oid_text(options_.base));
      return;
    }
    init_snmp(kName);
    quiet_start = false;
    // Read by the subagent when the master goes, after start-up has set its own default.
    netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, options_.ping_s);
    started.set_value("");
    run();
    snmp_shutdown(kName);
  });
  error = ready.get();
  if (!error.empty()) {
    thread_.join();
    return false;
  }
  return true;
}

void Agent::run() {
  while (!stopping_.load()) {
    int fds = 0;
    int block = 0;
    fd_set readable;
    FD_ZERO(&readable);
    // Wait at most a second: the library shortens it for its own timers (the master's ping).
    timeval timeout{1, 0};
    snmp_select_info(&fds, &readable, &timeout, &block);
    const int wake_fd = wake_->fd[0];
    FD_SET(wake_fd, &readable);
    if (wake_fd >= fds) fds = wake_fd + 1;
    const int n = select(fds, &readable, nullptr, nullptr, &timeout);
    if (n < 0 && errno != EINTR) {
      std::cerr << "velmora-host: SNMP: select: " << std::strerror(errno) << std::endl;
      break;
    }
    if (n > 0) {
      if (FD_ISSET(wake_fd, &readable)) {
        char drain[64];
        while (read(wake_fd, drain, sizeof drain) > 0) {
        }
        FD_CLR(wake_fd, &readable);
      }
      snmp_read(&readable);
    } else if (n == 0) {
      snmp_timeout();
    }
    run_alarms();
    netsnmp_check_outstanding_agent_requests();
    send_notices();
  }
}

void Agent::send_notices() {
  long lost = 0;
  const std::vector<Notice> notices = image_->take_notices(lost);
  if (lost > 0)
    std::cerr << "velmora-host: SNMP: " << lost << " notifications were not sent (too many at once)"
              << std::endl;
  static const oid trap_oid_oid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
  for (const Notice& notice : notices) {
    const NoticeVars nv = notice_vars(notice, options_.base);
    netsnmp_variable_list* vars = nullptr;
    snmp_varlist_add_variable(&vars, trap_oid_oid, OID_LENGTH(trap_oid_oid), ASN_OBJECT_ID,
                              nv.trap_oid.data(), nv.trap_oid.size() * sizeof(oid));
    for (const Entry& e : nv.objects) add_var(&vars, e);
    // Through the master agent to its trap and inform targets; lost while it is away.
    send_v2trap(vars);
    snmp_free_varbind(vars);
  }
}

void Agent::stop() {
  if (thread_.joinable()) {
    stopping_ = true;
    wake_->poke();
    thread_.join();
  }
  if (!state_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(state_dir_, ignored);
    state_dir_.clear();
  }
}

}  // namespace snmp
