#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "host/runtime/link.h"
#include "host/runtime/modbus_link.h"

namespace site {

// A line as its scheduler drives it: one request at a time, each to the slave id last named.
class LineLink : public Link {
 public:
  virtual bool open(std::string& error) = 0;
  virtual void set_slave(int slave) = 0;
};

// What a line's link is told by its scheduler: the stop flag every wait looks at, and where the
// frames and the line's own notices go.
struct LinkContext {
  const std::atomic<bool>* stop = nullptr;
  std::ostream* frames = nullptr;
  std::ostream* notices = nullptr;
};

// Makes the link of a line from its serial settings (`serial.device` is the port to open: the
// line's own, or its simulator's pseudo-terminal). Tests give one of scripted links.
using LinkFactory =
    std::function<std::unique_ptr<LineLink>(const SerialSettings& serial, const LinkContext& context)>;

// Modbus RTU over the serial device (libmodbus): what a gateway uses.
std::unique_ptr<LineLink> modbus_line_link(const SerialSettings& serial, const LinkContext& context);

}  // namespace site
