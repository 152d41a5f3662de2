/*
 * Builds repeatable pseudo-random replies and plays them into a device. Both passes walk
 * velmora::kBlocks in the same order and branch on the same kind, so index i means the same block
 * in each.
 */
#include "bench/bench_unit.h"

#include <cstring>

namespace bench {

CycleReplies make_replies(int variant) {
  CycleReplies r;
  // Unsigned arithmetic wraps; variant 0 starts at 2463534242, variant 1 at 2463542161. A zero
  // state would make xorshift return zero forever.
  uint32_t state = 2463534242u + static_cast<uint32_t>(variant) * 7919u;
  auto next = [&state] {  // xorshift: cheap, repeatable
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (int i = 0; i < velmora::kBlockCount; ++i) {
    const velmora::Block& b = velmora::kBlocks[i];
    if (b.kind == velmora::BlockKind::bits) {
      r.bits[i].resize(static_cast<size_t>(b.count));
      // Mostly clear, one bit in sixteen set.
      for (uint8_t& bit : r.bits[i]) bit = (next() & 15u) == 0 ? 1 : 0;
    } else {
      r.registers[i].resize(static_cast<size_t>(b.count));
      // Tenths of a degree, percent, rpm: a few hundred to a few thousand.
      for (uint16_t& w : r.registers[i]) w = static_cast<uint16_t>(next() % 4000u);
    }
  }
  return r;
}

void feed_cycle(Velmora& device, const CycleReplies& replies) {
  device.RefreshStatus();
  for (int i = 0; i < velmora::kBlockCount; ++i) {
    const velmora::Block& b = velmora::kBlocks[i];
    if (b.kind == velmora::BlockKind::bits) {
      // The payload goes in first: the call below passes just the table kind and count, no data
      // pointer or block index.
      std::memcpy(device.tab_rp_bits_, replies.bits[i].data(), replies.bits[i].size());
      device.process_payload(SPModbus::TAB_BITS, static_cast<unsigned>(b.count));
    } else {
      // memcpy counts bytes, so 10 registers copy 20, while process_payload gets the count in
      // registers.
      std::memcpy(device.tab_rp_registers_, replies.registers[i].data(),
                  replies.registers[i].size() * sizeof(uint16_t));
      device.process_payload(SPModbus::TAB_REGISTERS, static_cast<unsigned>(b.count));
    }
  }
}

void configure(Velmora& device) {
  device.data_id_ = 4242;
  device.b_mode_ = 0;
}

}  // namespace bench
