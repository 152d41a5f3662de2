/*
 * Brings up the device for a command and holds the message and document printing that commands
 * share. Session::open goes through settings, history, plug-in, line and device in that order,
 * stopping at the first failure, whose reason is printed. It returns 2 when the options, files or
 * plug-in are at fault and 1 when the simulator or the port cannot be started. After that the
 * device's host calls go to the session's sink, and fetch_document reads the document that
 * print_document shows.
 */
#include "tools/runner/session.h"
#include "tools/runner/one_unit_site.h"

#include "tools/runner/stop_signal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "device/control_codes.h"
#include "tools/runner/table_view.h"

namespace runner {

int fail(int exit_code, const std::string& message) {
  std::cerr << "velmora-host: " << message << std::endl;
  return exit_code;
}

void print_document(const Options& o, const std::string& document) {
  if (o.json || (o.command == "decode" && !o.table)) {
    std::cout << document;
    // Ends the text with a newline if it has none, so a table printed after it starts on a line of
    // its own.
    if (document.empty() || document.back() != '\n') std::cout << '\n';
    std::cout << std::flush;
  }
  std::string error;
  if (o.table && !print_table(document, std::cout, error))
    std::cerr << "velmora-host: no table of this document: " << error << std::endl;
}

bool stdout_lost() {
  static bool told = false;
  // Cleared so that a reason is given only if this flush sets one. The error states of the stream
  // and of stdout persist, so a write that failed earlier is still found, perhaps without a
  // reason.
  errno = 0;
  std::cout.flush();
  const bool lost = !std::cout.good() || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (lost && !told) {
    told = true;
    const int err = errno;
    fail(1, std::string("cannot write to stdout") + (err != 0 ? ": " + std::string(std::strerror(err)) : "") +
                "; the output is incomplete");
  }
  return lost;
}

// The image is loaded first, so on failure `unit` is left as it was. Unless a slow reply time was
// given, it is one and a half timeouts: 1000 ms gives 1000 + 500 = 1500 ms.
bool prepare_unit(const Options& o, const SerialSettings& line, sim::Simulator& simulator,
                  sim::SlaveOptions& unit, std::string& error, std::string& note) {
  if (!sim::load_image({o.record, o.scenario}, simulator.image(), error, note)) return false;
  unit.slave_id = line.slave;
  unit.line = line;
  unit.line_timing = o.line_timing;
  unit.faults = o.faults;
  // A slow reply lands past the runner's timeout but inside its wait for a silent line, so only
  // the cycle of the faulted request breaks.
  if (!o.slow_ms_given) unit.faults.slow_ms = line.timeout_ms + line.timeout_ms / 2;
  return true;
}

int Session::open_line(const Options& o) {
  SerialSettings& serial = settings_.serial;
  std::string error;
  if (!apply_link_flags(o, serial, error)) return fail(2, error);
  if (serial.device.empty()) {
    // No line named: the built-in unit, on a pseudo-terminal of its own.
    simulator_ = std::make_unique<sim::Simulator>();
    std::string note;
    sim::SlaveOptions unit;
    if (!prepare_unit(o, serial, *simulator_, unit, error, note)) return fail(2, error);
    if (!simulator_->start(unit, "", error)) return fail(1, error);
    // Copied after prepare_unit has filled in the faults; failure_hint() reads this copy.
    injected_ = unit.faults;
    // From here on the simulator is reached like a real port, by its path, which is why it must
    // have started first.
    serial.device = simulator_->path();
    std::cerr << "velmora-host: no --port given: using the built-in unit simulator on "
              << serial.device << (note.empty() ? "" : " (" + note + ")") << std::endl;
  } else if (o.simulator_options) {
    // Refused, not ignored: the options would have no effect on a real unit.
    return fail(2, "the settings name the port " + serial.device +
                       ": --scenario, --record, --line-timing and --fault... only apply to the "
                       "built-in unit simulator");
  }
  modbus_ = std::make_unique<ModbusLink>(serial);
  if (o.frames) modbus_->set_frame_log(&std::cerr);
  modbus_->set_notice_log(&std::cerr);
  modbus_->set_stop_check(&stop_requested);
  if (!modbus_->open(error))
    return fail(1, error + "; check --port (ls /dev/ttyUSB* /dev/serial/by-id/) and that no "
                           "other program holds it");
  stats_ = std::make_unique<site::StatsLink>(*modbus_);
  return 0;
}

int Session::open(const Options& o, unsigned needs) {
  std::string error;
  if (!o.settings.empty() && !site::load_settings(o.settings, settings_, error)) return fail(2, error);
  // A history file is opened only for a command that asks for it with kHistory; for others the
  // option has no effect here.
  if ((needs & kHistory) && !o.history.empty()) {
    history_ = std::make_unique<history::Writer>();
    if (!history_->open(o.history, error)) return fail(2, error);
    sink_.set_history(history_.get());
  }
  const std::string plugin = o.plugin.empty() ? site::default_plugin_path() : o.plugin;
  if (!plugin_.load(plugin, error)) return fail(2, error);
  // Comes after the plug-in has loaded, so a bad plug-in is reported before a port is opened or a
  // simulator started. Without kLine, stats_ stays null and line() must not be called.
  if (needs & kLine) {
    if (const int rc = open_line(o)) return rc;
  }

  OrvSPDevice* created = plugin_.create(error);
  if (created == nullptr) return fail(2, error);
  device_ = dynamic_cast<SPModbus*>(created);
  if (device_ == nullptr) return fail(2, "the plug-in's device is not a Modbus device; give --plugin a velmora.so");

  // Tracing and the sink are set before Init() and InitSetting(), so host calls made during either
  // reach the sink and show in the trace.
  sink_.set_trace(o.trace);
  device_->set_sink(&sink_);
  device_->data_id_ = settings_.data_id;
  device_->Init();
  device_->InitSetting(settings_.json);
  return 0;
}

// Tries a 256 KiB buffer (262144 bytes) and, if the call fails but reports a larger length, once
// more at that length: for a reported 300000 the buffer grows to 300000. A failure with a length
// that would have fitted is a refusal and is not retried. `text` is changed only on success.
bool Session::fetch_document(std::string& text) {
  std::vector<char> buffer(256 * 1024);
  int length = 0;
  const int code = velmora::code_number(velmora::Code::document_text);
  int rc = device_->DeviceIoControl(code, nullptr, 0, buffer.data(),
                                    static_cast<int>(buffer.size()), length);
  if (rc != 0 && length > static_cast<int>(buffer.size())) {
    buffer.resize(static_cast<size_t>(length));
    rc = device_->DeviceIoControl(code, nullptr, 0, buffer.data(),
                                  static_cast<int>(buffer.size()), length);
  }
  // The length is checked even when the call succeeds, as it comes from the plug-in and decides
  // how much is copied out of the buffer.
  if (rc != 0 || length < 0 || length > static_cast<int>(buffer.size())) return false;
  text.assign(buffer.data(), static_cast<size_t>(length));
  return true;
}

std::string Session::failure_hint() const {
  if (simulator_ == nullptr)
    return "check the port, baud, parity and slave id; --frames shows the traffic";
  if (!injected_.active())
    return "the built-in unit simulator did not answer; --frames shows the traffic";
  std::string which;
  for (const int64_t n : injected_.at) which += (which.empty() ? "" : ",") + std::to_string(n);
  std::string kind = injected_.any_kind ? "any" : sim::to_string(injected_.kind);
  char rate[32];
  // %g keeps the rate as short as it would be typed, 0.05 where std::to_string gives 0.050000.
  // With faults at 3 and 7 the hint reads "--fault-at 3,7 --fault-rate 0.05"; an empty list or a
  // zero rate leaves its flag out.
  std::snprintf(rate, sizeof rate, "%g", injected_.rate);
  return "the built-in unit injected these faults as asked (--fault " + kind +
         (which.empty() ? "" : " --fault-at " + which) +
         (injected_.rate > 0 ? " --fault-rate " + std::string(rate) : "") +
         "); drop --fault to poll it cleanly";
}

}  // namespace runner
