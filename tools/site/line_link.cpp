/*
 * Adapts the serial Modbus link to the LineLink interface, wiring in the logs and stop flag once,
 * then forwarding each call unchanged.
 */
#include "tools/site/line_link.h"

namespace site {

namespace {

class ModbusLineLink : public LineLink {
 public:
  ModbusLineLink(const SerialSettings& serial, const LinkContext& context) : modbus_(serial) {
    if (context.frames != nullptr) modbus_.set_frame_log(context.frames);
    if (context.notices != nullptr) modbus_.set_notice_log(context.notices);
    // The lambda copies the flag's address, not its value, so a stop set later is seen; the flag
    // must outlive this link.
    if (const std::atomic<bool>* stop = context.stop)
      modbus_.set_stop_check([stop] { return stop->load(); });
  }
  bool open(std::string& error) override { return modbus_.open(error); }
  void set_slave(int slave) override { modbus_.set_slave(slave); }
  LinkOutcome perform(const SPModbus::Request& request, uint8_t* bits,
                      uint16_t* registers) override {
    return modbus_.perform(request, bits, registers);
  }

 private:
  ModbusLink modbus_;
};

}  // namespace

// Leaves open() to the caller, which receives its error text.
std::unique_ptr<LineLink> modbus_line_link(const SerialSettings& serial, const LinkContext& context) {
  return std::make_unique<ModbusLineLink>(serial, context);
}

}  // namespace site
