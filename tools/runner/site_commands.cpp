// velmora-host serve: the site of a file or of the one-unit flags, and its live page.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <thread>

#include "tools/runner/commands.h"
#include "tools/site/control_vocabulary.h"
#include "tools/site/plugin_host.h"
#include "tools/runner/serve_command.h"
#include "tools/mqtt/mqtt_output.h"
#include "tools/runner/messages.h"
#include "tools/runner/page_checks.h"
#include "tools/runner/service_notify.h"
#include "tools/runner/site_run.h"
#include "tools/metrics/metrics_output.h"
#include "tools/modbus_tcp/face.h"
#include "tools/runner/site_outputs.h"
#include "tools/runner/start_checks.h"
#include "tools/runner/stop_signal.h"
#include "tools/console/console_output.h"
#include "tools/console/journal_lines.h"
#include "tools/site/site_file.h"
#include "tools/site/site_runner.h"
#include "tools/console/whole_lines.h"

namespace runner {

namespace {

// Where serve's stdout goes: the plug-in's own lines (two per unit and cycle) and trace lines
// would scroll the address and the events away in a terminal, so there they go to a log unless
// --verbose asks for them; redirected, stdout already is a log. -1 with `error`.
int serve_stdout(const Options& o, std::string& error) {
  if (o.verbose) return 1;
  // Under systemd they would fill the journal: off there unless a log or --verbose asks.
  if (o.log.empty() && (console::is_journal_stream(1) || console::stderr_to_journal())) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) error = std::string("cannot open /dev/null: ") + std::strerror(errno);
    else
      std::cerr << "velmora-host: the plug-in's own lines are off under the journal (--verbose or "
                   "--log FILE keeps them)"
                << std::endl;
    return fd;
  }
  if (o.log.empty() && isatty(1) == 0) return 1;
  const std::string path = o.log.empty() ? "velmora-serve.log" : o.log;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot open the log " + path + ": " + std::strerror(errno) +
            "; give another with --log FILE, or --verbose";
    return -1;
  }
  std::cerr << "velmora-host: the plug-in's own lines go to " << path
            << " (--verbose: to the terminal)" << std::endl;
  return fd;
}

// How long a line may show no life before the watchdog goes unfed: a request may take its
// response timeout twice (a lost line is opened again first) and the gap, with room for a slow
// machine; never less than the watchdog's own interval.
std::chrono::steady_clock::duration silence_bound(const site::SiteConfig& config) {
  int longest_ms = 0;
  for (const auto& line : config.lines)
    longest_ms = std::max(longest_ms, 2 * line.serial.timeout_ms + line.serial.gap_ms);
  const std::chrono::steady_clock::duration lines =
      std::chrono::milliseconds(longest_ms) + std::chrono::seconds(5);
  return std::max<std::chrono::steady_clock::duration>(lines, Watchdog::interval());
}

}  // namespace

int run_site_serve(const Options& o) {
  // SIGHUP reloads the site file (systemctl reload) from the moment the file is read.
  if (!o.site.empty()) install_reload_handler();
  site::SiteConfig config;
  if (const int rc = load_site_config(o, config)) return rc;
  // What `check --site` says, serve refuses, before it opens anything.
  const std::vector<std::string> faults = serve_faults(o, config);
  for (size_t i = 0; i + 1 < faults.size(); ++i) std::cerr << "velmora-host: " + faults[i] + "\n";
  if (!faults.empty()) return fail(2, faults.back());
  if (const int rc = make_history_folders(o, config)) return rc;
  console::set_journal_verbose(o.verbose);
  // From here on each stderr line goes out whole (with its priority under the journal).
  console::WholeLinesOn whole_err(std::cerr, 2);
  std::string log_error;
  const int out_fd = serve_stdout(o, log_error);
  if (out_fd < 0) return fail(2, log_error);
  struct CloseLog {
    int fd;
    ~CloseLog() {
      if (fd > 2) ::close(fd);
    }
  } close_log{out_fd};
  console::WholeLinesOn whole_out(std::cout, out_fd);
  site::RunOptions options;
  options.cycles = o.cycles;
  options.frames = o.frames;
  options.trace = o.trace ? &std::cout : nullptr;
  site::SiteRunner runner(config, options, plugin_path(o));
  // stderr (the journal under systemd) keeps what a service's log is read for: alarms raised
  // and cleared (at notice priority), commands carried and history failures, each naming its
  // unit; offline and online are said by the lines themselves.
  {
    auto events = std::make_shared<console::ConsoleOutput>(config.name, false, std::cout, std::cerr);
    events->set_show_cycles(false);
    runner.add_output(events, 256);
  }
  std::shared_ptr<mqtt::Publisher> mqtt_output;
  if (const int rc = add_mqtt_output(o, config, runner, mqtt_output)) return rc;

  ServeOptions serve;
  if (!o.listen.empty()) serve.listen = o.listen;
  serve.allow_control = o.allow_control;
  serve.token = page_token(o);
  serve.frames = o.frames;
  serve.alarm_log = add_alarm_log(o, config, runner);
  serve.tls_cert = o.tls_cert;
  serve.tls_key = o.tls_key;
  serve.insecure_http = o.insecure_http;
  serve.allow_hosts = o.allow_hosts;
  const auto metrics = add_metrics_output(runner);
  serve.metrics = [metrics] { return metrics->render(); };
  modbus_tcp::Face modbus;
  if (const int rc = start_modbus_tcp(o, config, runner, modbus)) return rc;
  std::shared_ptr<void> snmp_face;
  if (const int rc = start_snmp(o, config, runner, snmp_face)) return rc;
  const auto bound = silence_bound(config);
  serve.lines_progressing = [&runner, bound] { return runner.lines_progressing(bound); };
  int rc = 0;
  {
    // Around each reload (a service manager told "reloading", then "ready"): set here.
    ReloadHooks reload_hooks;
    reload_hooks.starting = [] { notify_reloading(); };
    reload_hooks.finished = [](bool applied) { notify_reload_finished(applied); };
    std::unique_ptr<ReloadWatcher> reload;
    if (!o.site.empty()) reload = std::make_unique<ReloadWatcher>(o, runner, reload_hooks);
    MqttRefusalGuard refusal(mqtt_output, runner);
    rc = run_serve(runner, serve);
  }
  if (rc != 0) return rc;
  if (stop_requested()) std::cerr << "velmora-host: stopped" << std::endl;
  // A history that failed is told when it does; the gateway's job, watching, went on.
  return finish_mqtt_output(mqtt_output) != 0 ? 1 : 0;
}

}  // namespace runner
