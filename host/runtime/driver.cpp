/*
 * Carries one device's Modbus request over a link and turns the outcome into a call on the device.
 * Control passes from the device's request slot to the link, then to process_payload or on_error,
 * whose code may fill the slot again and so keep run looping. Reply data travels in the device's
 * own tab_rp_ arrays, which must hold the reply before process_payload is called.
 */
#include "host/runtime/driver.h"

Link::~Link() = default;

const char* to_string(LinkStatus status) {
  switch (status) {
    case LinkStatus::ok: return "ok";
    case LinkStatus::timeout: return "timeout";
    case LinkStatus::crc_error: return "crc error";
    case LinkStatus::exception: return "exception response";
    case LinkStatus::bad_reply: return "bad reply";
    case LinkStatus::io_error: return "i/o error";
    case LinkStatus::noise: return "line noise";
    case LinkStatus::stopped: return "stopped";
  }
  return "unknown";
}

bool Driver::step(DriveResult& result, int& payload_result) {
  if (!device_.has_request()) return false;
  // Taking the request empties the slot before the link is used, so a follow-up issued inside
  // process_payload or on_error is kept for the next step.
  const SPModbus::Request request = device_.take_request();
  ++result.requests;
  const LinkOutcome outcome =
      link_.perform(request, device_.tab_rp_bits_, device_.tab_rp_registers_);
  result.last_status = outcome.status;
  // A request abandoned for a stop is no failure of the unit: the device is not told.
  if (outcome.status == LinkStatus::stopped) return true;
  if (outcome.status != LinkStatus::ok) {
    ++result.errors;
    payload_result = device_.on_error();
    return true;
  }
  SPModbus::tab_type tab = SPModbus::TAB_REGISTERS;
  switch (request.function) {
    case SPModbus::Function::read_bits:
      tab = SPModbus::TAB_BITS;
      break;
    case SPModbus::Function::write_register:
      // The device compares the first word with the value it wrote.
      device_.tab_rp_registers_[0] = outcome.echo;
      break;
    case SPModbus::Function::write_registers:
      // A multiple write reports function number 16 in word 0 and its echo in word 1, whereas a
      // single write has its echo in word 0.
      device_.tab_rp_registers_[0] = 16;
      device_.tab_rp_registers_[1] = outcome.echo;
      break;
    default:
      break;
  }
  payload_result = device_.process_payload(tab, static_cast<unsigned int>(request.count));
  return true;
}

DriveResult Driver::run() {
  DriveResult result;
  int payload_result = 1;
  while (step(result, payload_result)) {
    // A follow-up queued by on_error stays in the slot for a later run, since a failed status ends
    // this one whatever on_error returned.
    if (payload_result == 0 || result.last_status != LinkStatus::ok) break;
  }
  return result;
}
