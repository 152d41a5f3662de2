#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/mqtt/mqtt_config.h"
#include "tools/simulator/fault_plan.h"

// The runner's command line: `velmora-host COMMAND [options] [arguments]`. Options may come
// anywhere after the command; `--` ends them, so that an argument may start with a dash.
namespace runner {

struct Options {
  std::string command;  // poll, control, decode, simulate, serve, help
  std::string help;     // command "help": the text asked for, printed on stdout

  // The line (flags override the settings file).
  std::string port;
  std::optional<int> baud, data_bits, stop_bits, slave, timeout_ms, gap_ms;
  std::optional<char> parity;
  bool frames = false;

  std::string plugin;
  std::string settings;

  long cycles = 0;        // 0: until stopped
  double interval = 1.0;  // seconds from the start of one cycle to the start of the next
  bool json = false;
  bool table = false;     // the human view of each document
  std::string language;   // --lang: the table's, "en" or "zh"; "" follows the locale
  bool trace = false;
  std::string history;
  // decode: the records stamped from..to (unix seconds, inclusive), when given.
  std::optional<int64_t> from_s, to_s;

  // The simulated unit (the built-in one, or `simulate`).
  std::string link;
  std::string scenario;
  bool model = false;  // the built-in unit's values follow its model
  double speed = 1;    // model seconds per second
  std::string record;
  bool line_timing = false;
  sim::FaultPlan faults;
  bool slow_ms_given = false;      // else the built-in unit's slow reply follows the timeout
  bool simulator_options = false;  // any of the above was given

  // A site file instead of one unit (poll, control), and the unit a control command is for.
  std::string site, unit;

  // Commands from the page and MQTT (serve, poll); the page's address and token (serve).
  bool allow_control = false;
  std::string listen;
  std::string token;
  std::string history_dir;
  // HTTPS for the page, plain HTTP off the loopback, more Host names it answers to (serve).
  std::string tls_cert, tls_key;
  bool insecure_http = false;
  std::vector<std::string> allow_hosts;
  // Where serve puts the plug-in's own lines (and trace lines): stdout with --verbose, else
  // `log` (default: stdout when it is a file or a pipe, velmora-serve.log beside a terminal).
  bool verbose = false;
  std::string log;
  // poll: where /metrics is served for Prometheus (ADDR:PORT, the loopback only).
  std::string metrics_listen;
  // poll, serve: the Modbus TCP face's address, and leave to serve it off the loopback.
  std::string modbus_tcp;
  bool modbus_tcp_open = false;
  // poll, serve: the host's snmpd's AgentX socket, for the SNMP face.
  std::string snmp_agentx;
  // The broker the units are published to (poll, serve).
  mqtt::MqttOptions mqtt;

  std::vector<std::string> args;
};

// Fills `options`; false with a one-line message that says what to do. `--help` (anywhere) and
// the command `help` give command "help" with the text in `options.help`.
bool parse_options(const std::vector<std::string>& argv, Options& options, std::string& error);

}  // namespace runner
