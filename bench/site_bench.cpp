// velmora-site-bench: the site's figures, each measured against the simulated units served from a
// child process (so that their CPU and heap are not the site's), printed as "KEY VALUE" lines:
//   line_*   a line of 8 units with line timing at 9600 8N1: unit cycles completed a second, and
//            the wire-limited rate: one cycle per the protocol's least time for its 13 requests
//            and replies, each frame followed by the 3.5 characters of silence the protocol puts
//            between frames (and the same without the silence after each reply, as first stated)
//   dead_*   a line of 4 units, one of which never answers (timeout 1000 ms, probe 30 s): the
//            others' completed cycles over the same time as on the line without it
//   host_*   CPU of the site process per unit cycle (user + system, all its threads: the line
//            schedulers with the plug-in's work, the event bus, console NDJSON and history),
//            histories on a memory file system and on the disk; its voluntary context switches
//            and (where the kernel lets this process count them) system calls per unit cycle;
//            and, apart, the CPU of the simulated units' processes per unit cycle
//   heap_*   heap per unit of a 256-unit site after every unit's first document
// Usage: velmora-site-bench [line|dead|host|heap]... [--seconds S] (all when none is named)
#include <filesystem>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/heap_counter.h"
#include "device/velmora_data.h"
#include "tools/console/console_output.h"
#include "tools/site/simulated_line.h"
#include "tools/site/site_runner.h"

namespace {

using Clock = std::chrono::steady_clock;

double process_cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long voluntary_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);  // all the process's threads, those ended included
  return u.ru_nvcsw;
}

// CPU of another process (user + system) from /proc, in seconds; -1 when it cannot be read.
double cpu_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());  // utime, stime
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Counts the system calls this process and the threads it starts from now on make, through the
// kernel's raw_syscalls:sys_enter tracepoint; -1 when the kernel does not let it (unprivileged).
class SyscallCounter {
 public:
  SyscallCounter() {
    std::ifstream id_file("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id");
    if (!id_file) id_file.open("/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id");
    long long id = -1;
    if (!(id_file >> id)) return;
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.config = static_cast<uint64_t>(id);
    attr.inherit = 1;  // the site's threads, started later; their counts join at their end
    attr.exclude_kernel = 0;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~SyscallCounter() {
    if (fd_ >= 0) close(fd_);
  }
  long long count() const {
    uint64_t n = 0;
    if (fd_ < 0 || read(fd_, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return -1;
    return static_cast<long long>(n);
  }

 private:
  int fd_ = -1;
};

[[noreturn]] void die(const std::string& why) {
  std::cerr << "velmora-site-bench: " << why << std::endl;
  std::exit(1);
}

// A site file's text: `lines` lines of `units` units each (slave ids 1..units), as given.
std::string site_text(int lines, int units, const std::string& line_members, double interval_s,
                      const std::string& history_dir = "") {
  std::ostringstream t;
  t << R"({"name": "bench", "lines": [)";
  for (int l = 0; l < lines; ++l) {
    t << (l ? ", " : "") << "{" << line_members << (line_members.empty() ? "" : ", ")
      << R"("units": [)";
    for (int u = 0; u < units; ++u) {
      const std::string name = "u" + std::to_string(l) + "-" + std::to_string(u + 1);
      t << (u ? ", " : "") << R"({"name": ")" << name << R"(", "slave": )" << u + 1
        << R"(, "interval_s": )" << interval_s;
      if (!history_dir.empty()) t << R"(, "history": ")" << history_dir << "/" << name << R"(.hist")";
      t << "}";
    }
    t << "]}";
  }
  t << "]}";
  return t.str();
}

site::SiteConfig parse(const std::string& text) {
  site::SiteConfig config;
  std::string error;
  if (!site::parse_site(text, "/tmp", config, error)) die("bad site: " + error);
  return config;
}

// The simulated lines of a site, each served by a child process of its own until this object
// goes (a process per line keeps each simulator's descriptors few: libmodbus waits with select).
class SimulatorProcess {
 public:
  // `silent` slave ids are left out of each line: nobody answers them.
  SimulatorProcess(const site::SiteConfig& config, const std::vector<int>& silent = {}) {
    for (site::LineConfig line : config.lines) {
      std::vector<site::UnitConfig> served;
      for (const auto& u : line.units)
        if (std::find(silent.begin(), silent.end(), u.slave) == silent.end()) served.push_back(u);
      line.units = served;
      paths_.push_back(serve(line));
    }
  }
  ~SimulatorProcess() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  // CPU of the simulated units' processes so far, in seconds.
  double cpu() const {
    double total = 0;
    for (pid_t pid : pids_) total += std::max(cpu_of(pid), 0.0);
    return total;
  }
  // The site with each line on its simulated unit's pseudo-terminal.
  site::SiteConfig wired(site::SiteConfig config) const {
    for (size_t i = 0; i < config.lines.size(); ++i) {
      config.lines[i].serial.device = paths_[i];
      config.lines[i].label = paths_[i];
    }
    return config;
  }

 private:
  std::string serve(const site::LineConfig& line) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) die("no pipe");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) die("cannot fork");
    if (pid == 0) {
      close(pipe_fds[0]);
      auto simulated = site::make_simulated_line();
      std::string error;
      int code = 0;
      if (!simulated->start(line, error, code)) die("simulator: " + error);
      const std::string path = simulated->path() + "\n";
      if (write(pipe_fds[1], path.data(), path.size()) < 0) _exit(1);
      close(pipe_fds[1]);
      for (;;) pause();  // until the parent ends it
    }
    pids_.push_back(pid);
    close(pipe_fds[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    if (text.empty() || text.back() != '\n') die("the simulator did not start");
    text.pop_back();
    return text;
  }

  std::vector<pid_t> pids_;
  std::vector<std::string> paths_;
};

// Completed cycles per unit and the times they completed, all units together.
class Meter : public site::Output {
 public:
  void handle(const site::UnitEvent& e) override {
    if (e.kind == site::UnitEvent::Kind::offline) {
      std::lock_guard<std::mutex> lock(mutex_);
      offline_ = Clock::now();
    }
    if (e.kind != site::UnitEvent::Kind::cycle_completed) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++completed_[e.unit];
    times_.push_back(Clock::now());
    const long total = static_cast<long>(times_.size());
    for (Mark& m : marks_)
      if (m.at == total) {
        m.cpu = process_cpu();
        m.switches = voluntary_switches();
        if (others_cpu) m.others_cpu = others_cpu();
      }
  }
  struct Mark {
    long at;
    double cpu = -1;
    long switches = 0;
    double others_cpu = 0;
  };
  std::function<double()> others_cpu;  // CPU of the processes serving the units
  void mark(long at) { marks_.push_back({at}); }
  std::mutex mutex_;
  std::map<std::string, long> completed_;
  std::vector<Clock::time_point> times_;
  std::vector<Mark> marks_;
  Clock::time_point offline_{};  // when a unit last went offline
  // Completions later than `seconds` after `start`.
  long completed_after(Clock::time_point start, double seconds) const {
    long n = 0;
    for (const auto& t : times_)
      if (std::chrono::duration<double>(t - start).count() > seconds) ++n;
    return n;
  }
};

FILE* g_figures = stdout;  // the real standard output; the plug-in's lines go to /dev/null

void print(const char* key, double value) {
  std::fprintf(g_figures, "%s %.6g\n", key, value);
  std::fflush(g_figures);
}

// Wire time of one cycle: each of the 13 requests and its reply, with the 3.5-character
// turnaround between them and, when `silence_after_reply`, the 3.5 characters of silence that
// must follow the reply before the next request, at the line's bits per character and baud.
double cycle_wire_seconds(int baud, int bits_per_char, bool silence_after_reply) {
  double chars = 0;
  for (const velmora::Block& b : velmora::kBlocks) {
    const int data = b.kind == velmora::BlockKind::bits ? (b.count + 7) / 8 : 2 * b.count;
    chars += 8 /* request */ + 3.5 + (5 + data) /* reply */ + (silence_after_reply ? 3.5 : 0);
  }
  return chars * bits_per_char / baud;
}

std::unique_ptr<site::SiteRunner> run_site(const site::SiteConfig& config,
                                           std::shared_ptr<Meter> meter, site::RunOptions options = {}) {
  static std::ostringstream notices;  // offline and online notices: outlives every site
  options.notices = &notices;
  auto runner = std::make_unique<site::SiteRunner>(config, options, VELMORA_PLUGIN_PATH);
  runner->add_output(meter, 100000);
  std::string error;
  if (!runner->start(error)) die(error);
  return runner;
}

// Line time is the limit: 8 units, line timing at 9600 8N1.
void bench_line(double seconds) {
  const auto config = parse(site_text(1, 8, R"("line_timing": true, "baud": 9600)", 0));
  SimulatorProcess simulator(config);
  auto meter = std::make_shared<Meter>();
  auto runner = run_site(simulator.wired(config), meter);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  runner->stop();
  runner->wait();
  // The rate between the first and the last completion in the time measured.
  const auto& t = meter->times_;
  if (t.size() < 3) die("line: too few cycles");
  const double span = std::chrono::duration<double>(t.back() - t.front()).count();
  const double rate = static_cast<double>(t.size() - 1) / span;
  const double wire = cycle_wire_seconds(9600, 10, true);
  const double frames_only = cycle_wire_seconds(9600, 10, false);
  print("line_cycles", static_cast<double>(t.size()));
  print("line_cycle_wire_s", wire);
  print("line_cycles_per_s", rate);
  print("line_wire_limited_per_s", 1.0 / wire);
  print("line_ratio", rate * wire);
  print("line_frames_only_per_s", 1.0 / frames_only);
  print("line_ratio_frames_only", rate * frames_only);
}

// A dead unit: the others' cycles with it on the line and without, over the same time from the
// line's start; and from the moment it went offline (its three timeouts behind it) to the end,
// against the same stretch of the run without it.
void bench_dead(double seconds) {
  const std::string members = R"("line_timing": true, "baud": 9600, "timeout_ms": 1000)";
  long with_dead = 0, without = 0, with_after = 0, without_after = 0;
  double offline_s = -1;
  {
    const auto config = parse(site_text(1, 4, members, 0));
    SimulatorProcess simulator(config, {4});
    auto meter = std::make_shared<Meter>();
    const auto start = Clock::now();
    auto runner = run_site(simulator.wired(config), meter);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    runner->stop();
    runner->wait();
    for (const auto& c : meter->completed_) with_dead += c.second;
    if (meter->offline_ == Clock::time_point{}) die("dead: the dead unit never went offline");
    offline_s = std::chrono::duration<double>(meter->offline_ - start).count();
    with_after = meter->completed_after(start, offline_s);
  }
  {
    const auto config = parse(site_text(1, 3, members, 0));
    SimulatorProcess simulator(config);
    auto meter = std::make_shared<Meter>();
    const auto start = Clock::now();
    auto runner = run_site(simulator.wired(config), meter);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    runner->stop();
    runner->wait();
    for (const auto& c : meter->completed_) without += c.second;
    without_after = meter->completed_after(start, offline_s);
  }
  print("dead_seconds", seconds);
  print("dead_cycles_with_dead_unit", static_cast<double>(with_dead));
  print("dead_cycles_without", static_cast<double>(without));
  print("dead_ratio", static_cast<double>(with_dead) / static_cast<double>(without));
  print("dead_offline_after_s", offline_s);
  print("dead_ratio_once_offline",
        static_cast<double>(with_after) / static_cast<double>(without_after));
}

struct HostFigures {
  double cpu = 0;             // s per unit cycle, the site process
  double switches = 0;        // voluntary context switches per unit cycle, the site process
  double syscalls = -1;       // per unit cycle over the whole run, the site process; -1: not counted
  double simulator_cpu = 0;   // s per unit cycle, the simulated units' processes
};

// CPU of the site process per unit cycle: 2 lines of 8 units, no line timing, every unit with
// its history in `parent` and the console printing NDJSON (to /dev/null), cycles back to back.
// With `count_syscalls` the kernel counts its system calls too, which makes each of them dearer:
// that run is for the count alone.
HostFigures host_cpu_per_cycle(const std::string& parent, long cycles, bool count_syscalls) {
  std::string dir = parent + "/velmora-site-bench-XXXXXX";
  if (mkdtemp(&dir[0]) == nullptr) die("no temp dir in " + parent);
  const auto config = parse(site_text(2, 8, "", 0, dir));
  SimulatorProcess simulator(config);
  double figures_syscalls = -1;
  auto meter = std::make_shared<Meter>();
  meter->others_cpu = [&simulator] { return simulator.cpu(); };
  const long warm = 160;
  meter->mark(warm);
  meter->mark(warm + cycles);
  site::RunOptions options;
  options.cycles = (warm + cycles) / 16 + 2;
  // As `velmora-host poll --json` runs it: the console shows the documents, and no face of this
  // site reads the decoded values (the page, MQTT and the metrics do).
  options.values = false;
  std::ofstream null("/dev/null");
  {
    std::ostringstream quiet;
    options.notices = &quiet;
    site::SiteRunner runner(simulator.wired(config), options, VELMORA_PLUGIN_PATH);
    auto console = std::make_shared<console::ConsoleOutput>("bench", true, null, null);
    runner.add_output(console, 256);
    runner.add_output(meter, 100000);
    std::string error;
    // The simulators' processes are already running: they are not counted.
    std::unique_ptr<SyscallCounter> syscalls;
    if (count_syscalls) syscalls = std::make_unique<SyscallCounter>();
    if (!runner.start(error)) die(error);
    runner.wait();
    const long long calls = syscalls ? syscalls->count() : -1;
    if (calls >= 0) figures_syscalls = static_cast<double>(calls);
  }
  std::error_code ignored; std::filesystem::remove_all(dir, ignored);
  const auto& m = meter->marks_;
  if (m[0].cpu < 0 || m[1].cpu < 0) die("host: too few cycles");
  const double n = static_cast<double>(cycles);
  HostFigures f;
  f.cpu = (m[1].cpu - m[0].cpu) / n;
  f.switches = static_cast<double>(m[1].switches - m[0].switches) / n;
  f.simulator_cpu = (m[1].others_cpu - m[0].others_cpu) / n;
  if (figures_syscalls >= 0) f.syscalls = figures_syscalls / static_cast<double>(meter->times_.size());
  return f;
}

// The runner's own CPU with the histories on a memory file system, where making a record
// durable costs next to nothing; then the same with them on the disk under /var/tmp, where each
// record's fdatasync adds the kernel's block-device work to the process.
void bench_host(long cycles) {
  print("host_cycles", static_cast<double>(cycles));
  const HostFigures memory = host_cpu_per_cycle("/dev/shm", cycles, false);
  print("host_cpu_per_unit_cycle_ns", memory.cpu * 1e9);
  print("host_voluntary_switches_per_unit_cycle", memory.switches);
  print("simulator_cpu_per_unit_cycle_ns", memory.simulator_cpu * 1e9);
  print("host_cpu_per_unit_cycle_disk_ns", host_cpu_per_cycle("/var/tmp", cycles, false).cpu * 1e9);
  const HostFigures counted = host_cpu_per_cycle("/dev/shm", cycles / 4, true);
  if (counted.syscalls >= 0) print("host_syscalls_per_unit_cycle", counted.syscalls);
}

// Heap per unit of 256 units (8 lines of 32) once each has its first document.
void bench_heap() {
  const auto config = parse(site_text(8, 32, "", 1));
  SimulatorProcess simulator(config);
  const long long before = heap::bytes();
  long long after = 0;
  {
    auto meter = std::make_shared<Meter>();
    site::RunOptions options;
    options.cycles = 1;
    auto runner = run_site(simulator.wired(config), meter, options);
    runner->wait();  // every unit has run its cycle; the outputs' queues are drained
    long completed = 0;
    for (const auto& c : meter->completed_) completed += c.second;
    if (completed != 256) die("heap: " + std::to_string(completed) + " of 256 units completed");
    after = heap::bytes();
  }
  print("heap_site_units", 256);
  print("heap_per_site_unit", static_cast<double>(after - before) / 256.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> what;
  double seconds = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else what.push_back(arg);
  }
  if (what.empty()) what = {"line", "dead", "host", "heap"};
  // The plug-in prints a line on stdout after every cycle; the figures go to the real stdout.
  std::fflush(stdout);
  g_figures = fdopen(dup(STDOUT_FILENO), "w");
  const int null = open("/dev/null", O_WRONLY);
  if (g_figures == nullptr || null < 0 || dup2(null, STDOUT_FILENO) < 0) die("no /dev/null");
  for (const std::string& w : what) {
    if (w == "line") bench_line(seconds);
    else if (w == "dead") bench_dead(seconds * 2.5);  // one probe after it went offline
    else if (w == "host") bench_host(1600);
    else if (w == "heap") bench_heap();
    else die("unknown measurement '" + w + "' (line, dead, host, heap)");
  }
  return 0;
}
