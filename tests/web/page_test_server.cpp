// A live page over simulated units without a line: the page's output and server as serve runs
// them, fed with unit events from unit images, and a control gate that changes the images. The
// browser test drives it until it drives velmora-host serve itself.
//   velmora_page_test_server [--listen ADDR:PORT] [--allow-control] [--token T] [--interval S]
// Lines on stdin change the units between cycles:
//   bit UNIT ADDR V | reg UNIT ADDR V | silent UNIT | answer UNIT | quit
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/web/synthetic_site.h"
#include "tools/web/request.h"
#include "tools/web/server.h"
#include "tools/web/web_output.h"

namespace {
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }
}  // namespace

int main(int argc, char** argv) {
  web::ServerOptions options;
  options.port = 0;
  double interval = 1.0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string error;
    if (a == "--listen" && i + 1 < argc) {
      if (!web::parse_listen(argv[++i], options.host, options.port, error)) {
        std::cerr << "velmora_page_test_server: " << error << std::endl;
        return 2;
      }
    } else if (a == "--allow-control") {
      options.allow_control = true;
    } else if (a == "--token" && i + 1 < argc) {
      options.token = argv[++i];
    } else if (a == "--interval" && i + 1 < argc) {
      interval = std::stod(argv[++i]);
    } else {
      std::cerr << "velmora_page_test_server: unknown option " << a << std::endl;
      return 2;
    }
  }
  std::string error;
  const bool made_token = options.allow_control && options.token.empty();
  if (made_token && !web::random_token(options.token, error)) return 1;

  webtest::SyntheticSite site({"ahu-1", "ahu-2"});
  auto output = std::make_shared<web::WebOutput>(site.info());
  std::mutex events;  // an output sees one event at a time, as on its own thread
  webtest::FakeGate gate(&site);
  gate.after = [&](const site::ControlCommand& c, const site::ControlOutcome& o) {
    std::cerr << "gate: " << c.unit << " " << c.code << " " << c.label << std::endl;
    site::UnitEvent e = webtest::SyntheticSite::simple(site::UnitEvent::Kind::control_result, c.unit,
                                                       site::WallClock::now());
    e.command = c.label;
    e.status = o.status;
    e.confirmed = o.confirmed;
    e.reason = o.reason;
    std::lock_guard<std::mutex> lock(events);
    output->handle(e);
  };
  web::Server server(*output, gate, options);
  if (!server.start(error)) {
    std::cerr << "velmora-host: " << error << std::endl;
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::cerr << "velmora-host: serving " << server.url() << std::endl;
  if (made_token)
    std::cerr << "velmora-host: control token " << options.token << " (open " << server.url()
              << "#token=" << options.token << " to control from the page)" << std::endl;

  std::mutex silent_mutex;
  std::set<std::string> silent;
  std::thread input([&] {
    std::string line;
    while (!g_stop && std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string verb, unit;
      int address = 0, value = 0;
      in >> verb >> unit >> address >> value;
      if (verb == "quit") {
        g_stop = true;
        break;
      }
      if (verb == "bit" || verb == "reg") {
        sim::UnitImage& image = site.image(unit);
        std::lock_guard<std::mutex> lock(image.mutex);
        verb == "bit" ? image.set_bit(address, static_cast<uint8_t>(value))
                      : image.set_reg(address, static_cast<uint16_t>(value));
      } else if (verb == "silent" || verb == "answer") {
        std::lock_guard<std::mutex> lock(silent_mutex);
        verb == "silent" ? (void)silent.insert(unit) : (void)silent.erase(unit);
      }
      std::cerr << "ok " << line << std::endl;
    }
    // The end of stdin is not a stop: the server runs until quit, Ctrl-C or SIGTERM.
  });
  input.detach();

  // The line: each unit's cycle in turn; a silent unit breaks its cycles and goes offline after
  // three, as the site's scheduler marks it.
  std::map<std::string, long> cycles, failures;
  while (!g_stop) {
    for (const auto& u : site.info().units) {
      bool quiet;
      {
        std::lock_guard<std::mutex> lock(silent_mutex);
        quiet = silent.count(u.name) != 0;
      }
      const auto now = site::WallClock::now();
      std::lock_guard<std::mutex> lock(events);
      if (quiet) {
        site::UnitEvent e = webtest::SyntheticSite::simple(site::UnitEvent::Kind::cycle_broken, u.name, now);
        e.cycle = ++cycles[u.name];
        e.request = "read_bits 7001 64";
        e.reason = "timeout";
        output->handle(e);
        if (++failures[u.name] == 3)
          output->handle(webtest::SyntheticSite::simple(site::UnitEvent::Kind::offline, u.name, now));
        continue;
      }
      if (failures[u.name] >= 3)
        output->handle(webtest::SyntheticSite::simple(site::UnitEvent::Kind::online, u.name, now));
      failures[u.name] = 0;
      output->handle(site.cycle(u.name, ++cycles[u.name], now));
      output->handle(site.link(u.name, cycles[u.name]));
    }
    for (int i = 0; i < 20 && !g_stop; ++i)
      std::this_thread::sleep_for(std::chrono::duration<double>(interval / 20));
  }
  server.stop();
  return 0;
}
