#pragma once
#include <memory>
#include <string>

#include "tools/site/unit_event.h"

// A running site: the plug-in loaded once, one device per unit, one scheduler thread per line,
// and the outputs fed from the units' events. Declared here so that the outputs (console,
// history, live page, MQTT) can be written against it; the line schedulers live beside it.
namespace site {

struct SiteConfig;  // tools/site/site_file.h: the parsed site file (or the one-unit flags)

class Site {
 public:
  virtual ~Site() = default;

  // Subscribes an output before start(); its queue holds at most `capacity` events.
  virtual void add_output(std::shared_ptr<Output> output, size_t capacity) = 0;
  // Starts every line (and the simulated lines' simulators). False with a one-line reason.
  virtual bool start(std::string& error) = 0;
  // Blocks until every unit has run its cycles (`cycles` per unit, 0: until stop()) or stop().
  virtual void wait() = 0;
  // Asks every line to stop after the request under way; safe from any thread.
  virtual void stop() = 0;

  virtual const SiteInfo& info() const = 0;
  virtual ControlGate& gate() = 0;
};

}  // namespace site
