// The polling cycle: thirteen fixed reads, each reply copied into its block of the record.
#include "device/velmora.h"

void Velmora::request_block(int index) {
  const velmora::Block& b = velmora::kBlocks[index];
  if (b.kind == velmora::BlockKind::bits)
    modbus_read_bits(b.first_address, b.count);
  else
    modbus_read_registers(b.first_address, b.count);
}

bool Velmora::RefreshStatus() {
  SPModbus::RefreshStatus();
  {
    // Whatever was under way (a cycle, a control command) is abandoned.
    std::lock_guard<std::mutex> lock(control_mutex_);
    poll_state_ = kFirstPollState;
  }
  request_block(0);
  return true;
}

int Velmora::process_payload(tab_type, unsigned int) {
  int state;
  bool echo;
  {
    std::lock_guard<std::mutex> lock(control_mutex_);
    state = poll_state_;
    echo = awaits_echo(state);
    if (echo) handle_control_reply(state);
  }
  if (echo) {
    OrvSPDevice::Reset();
    return 0;
  }
  if (state < kFirstPollState || state > kLastPollState) return 1;  // nothing awaited: ignored

  const int index = state - kFirstPollState;
  const velmora::Block& b = velmora::kBlocks[index];
  if (b.kind == velmora::BlockKind::bits) {
    write_block(b.offset, tab_rp_bits_, b.size());
  } else {
    uint8_t bytes[2 * SPModbus::kMaxRegisters];
    for (int i = 0; i < b.count; ++i) {
      bytes[2 * i] = static_cast<uint8_t>(tab_rp_registers_[i] & 0xFF);
      bytes[2 * i + 1] = static_cast<uint8_t>(tab_rp_registers_[i] >> 8);
    }
    write_block(b.offset, bytes, b.size());
  }
  if (state == kLastPollState) {
    RoundDone();
    return 0;
  }
  {
    // The state moves first, so the next reply is handled in the state of its request. A command
    // issued meanwhile has ended the cycle: its write is what the host carries next.
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (poll_state_ != state) return 1;
    poll_state_ = state + 1;
  }
  request_block(index + 1);
  return 1;
}
