/*
 * perform() logs the request, then lets a scripted failure end it before either image is touched,
 * and otherwise serves it from `bits` and `registers`. Writes change the same register image that
 * later reads are answered from, so a test sees its own writes back.
 */
#include "tests/support/scripted_link.h"

LinkOutcome ScriptedLink::perform(const SPModbus::Request& request, uint8_t* bit_reply,
                                  uint16_t* register_reply) {
  // Taken before the push, so the first request has index 0; failed requests use up an index too.
  const int index = static_cast<int>(performed.size());
  performed.push_back(request);
  LinkOutcome out;
  // A failure set by index goes before the queued ones and leaves the queue as it was for the next
  // request.
  auto at = failures_at_.find(index);
  if (at != failures_at_.end()) {
    out.status = at->second;
    return out;
  }
  if (!failures_.empty()) {
    out.status = failures_.front();
    failures_.pop_front();
    return out;
  }
  auto value_of = [](const auto& image, int address) {
    auto it = image.find(address);
    return it == image.end() ? 0 : it->second;
  };
  switch (request.function) {
    case SPModbus::Function::read_bits:
      for (int i = 0; i < request.count; ++i)
        bit_reply[i] = value_of(bits, request.address + i) ? 1 : 0;
      break;
    case SPModbus::Function::read_registers:
      for (int i = 0; i < request.count; ++i)
        register_reply[i] = value_of(registers, request.address + i);
      break;
    case SPModbus::Function::write_register:
    case SPModbus::Function::write_registers:
      for (int i = 0; i < request.count; ++i) registers[request.address + i] = request.words[i];
      // A single write echoes its value and a multiple write its count: three words written echo
      // 3.
      out.echo = request.function == SPModbus::Function::write_register
                     ? request.words[0]
                     : static_cast<uint16_t>(request.count);
      // Only a write that got past the failures uses up an override, and the image already holds
      // the words really written.
      if (!echo_override_.empty()) {
        out.echo = echo_override_.front();
        echo_override_.pop_front();
      }
      break;
    case SPModbus::Function::none:
      out.status = LinkStatus::bad_reply;
      break;
  }
  return out;
}
