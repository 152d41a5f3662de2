/*
 * Answers one Modbus request, given as its function code and data, from a snapshot of a unit's
 * state. answer() picks read() or write() by the function code; both check the request's form
 * first and reply with an exception on the first thing wrong. Reads look each address up in the
 * register map and encode value_of() as bits or big-endian words. Writes change nothing here: they
 * return the reply together with the control commands for the caller to carry out.
 */
#include "tools/modbus_tcp/answer.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

#include "signals/points.h"
#include "tools/modbus_tcp/register_map.h"
#include "tools/site/value_json.h"

namespace modbus_tcp {

// The high bit marks the reply as an exception: function 0x03 comes back as 0x83, followed by the
// code.
std::vector<uint8_t> exception_pdu(uint8_t function, uint8_t code) {
  return {static_cast<uint8_t>(function | 0x80), code};
}

namespace {

// Stands for a missing reading. clamp32() stops real values one above it, so the two cannot be
// confused.
constexpr int32_t kNoReading = INT32_MIN;

// High byte first. There is no bounds check, so the callers test the request's length before using
// it.
int word(const std::vector<uint8_t>& p, size_t at) { return (p[at] << 8) | p[at + 1]; }

int32_t clamp32(double v) {
  if (!std::isfinite(v)) return kNoReading;
  const double r = std::round(v);
  if (r >= INT32_MAX) return INT32_MAX;
  if (r <= INT32_MIN + 1.0) return INT32_MIN + 1;
  return static_cast<int32_t>(r);
}

// The code 0..2 of a status point's text in its code table, -1 when invalid.
int status_code(const site::SignalInfo& s, const site::SignalValue& v) {
  // The row is an index into the status points, so this is only for status signals.
  if (v.text == nullptr) return -1;
  const auto& table = signals::kCodeTables[static_cast<int>(signals::kStatusPoints[s.row].table)];
  for (int k = 0; k < 3; ++k)
    if (table.text[k] != nullptr && std::strcmp(table.text[k], v.text) == 0) return k;
  return -1;
}

// An entry's value as a whole number.
int64_t value_of(const Entry& e, const UnitState& u, site::WallClock::time_point now) {
  switch (e.source) {
    case Source::online: return u.online ? 1 : 0;
    case Source::data_age:
      // Never completed a cycle: -1 goes out with all bits set, 0xFFFF in a single register.
      if (!u.have_good) return -1;
      return std::chrono::duration_cast<std::chrono::seconds>(now - u.last_good).count();
    default: break;
  }
  const auto& catalog = site::signal_catalog();
  if (!u.values || e.signal < 0 || static_cast<size_t>(e.signal) >= u.values->size()) return 0;
  const site::SignalInfo& s = catalog[e.signal];
  const site::SignalValue& v = (*u.values)[e.signal];
  switch (e.source) {
    case Source::status_code: return status_code(s, v);
    // Only code 1 sets the bit; an invalid status, -1, reads as 0 just like the other codes.
    case Source::status_bit: return status_code(s, v) == 1 ? 1 : 0;
    case Source::alarm: return v.number != 0 ? 1 : 0;
    case Source::power:
      return s.kind == site::SignalKind::status ? (status_code(s, v) == 1 ? 1 : 0) : 0;
    case Source::analogue:
    case Source::temp_set_point:
    case Source::humidity_set_point:
      // The scale keeps decimals in a whole number: 24.4 with a scale of 10 becomes 244.
      return clamp32(site::value_number(s, v) * e.scale);
    default: return 0;
  }
}

// The unit's own entries are answered whatever its state; its values only while it answers.
bool needs_values(const Entry& e) { return e.source != Source::online && e.source != Source::data_age; }

Answer read(const UnitState& u, const std::vector<uint8_t>& p, Table table, bool bits,
            site::WallClock::time_point now) {
  const uint8_t fc = p[0];
  if (p.size() != 5) return {exception_pdu(fc, kIllegalValue), {}};
  const int start = word(p, 1), count = word(p, 3);
  // Both limits come to 250 data bytes, which fits the reply's one-byte length.
  if (count < 1 || count > (bits ? 2000 : 125)) return {exception_pdu(fc, kIllegalValue), {}};
  const RegisterMap& map = register_map();
  // The whole range must lie in the table; one that runs past the end is refused, not shortened.
  if (static_cast<size_t>(start) + count > map.size(table)) return {exception_pdu(fc, kIllegalAddress), {}};
  const bool have_values = u.online && u.values && u.values->size() == site::signal_catalog().size();
  Answer a;
  // Bits are rounded up to whole bytes, so 10 bits take 2. The resize fills with zeros, which
  // leaves the unused high bits of the last byte clear.
  a.pdu = {fc, static_cast<uint8_t>(bits ? (count + 7) / 8 : count * 2)};
  a.pdu.resize(2 + a.pdu[1], 0);
  for (int i = 0; i < count; ++i) {
    const int address = start + i;
    const Entry& e = map.entries[map.find(table, address)];
    // One entry without a value fails the whole read. A request for only the unit's own entries
    // still succeeds while it is offline.
    if (needs_values(e) && !have_values) return {exception_pdu(fc, kDeviceFailure), {}};
    const int64_t v = value_of(e, u, now);
    if (bits) {
      // The first address goes into the lowest bit of the first byte; i = 9 sets bit 1 of the
      // second.
      if (v != 0) a.pdu[2 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      continue;
    }
    uint16_t w = static_cast<uint16_t>(v);
    if (e.width == 2) {
      const uint32_t v32 = static_cast<uint32_t>(static_cast<int32_t>(v));
      // The entry's first address carries the high word: 70000 is 0x00011170, read as 0x0001 and
      // then 0x1170. Each word is worked out from its own address, so a read may start or end in
      // the middle of a pair.
      w = static_cast<uint16_t>(address == e.address ? v32 >> 16 : v32 & 0xFFFF);
    }
    a.pdu[2 + 2 * i] = static_cast<uint8_t>(w >> 8);
    a.pdu[3 + 2 * i] = static_cast<uint8_t>(w & 0xFF);
  }
  return a;
}

// The command a holding register's value is written as; false when the address takes none.
bool set_point_write(int address, int value, site::ControlCommand& out) {
  const RegisterMap& map = register_map();
  const int at = map.find(Table::holding, address);
  if (at < 0) return false;
  const Source s = map.entries[at].source;
  out = site::set_point_request(s == Source::temp_set_point ? site::SetPoint::return_temp
                                                             : site::SetPoint::return_humidity,
                                static_cast<uint16_t>(value));
  return true;
}

Answer write(const UnitState& u, const std::vector<uint8_t>& p, bool allow_control) {
  const uint8_t fc = p[0];
  // Read-only unless the gateway's operator allowed control: the function is not offered.
  if (!allow_control) return {exception_pdu(fc, kIllegalFunction), {}};
  Answer a;
  if (fc == 0x05 || fc == 0x06) {
    if (p.size() != 5) return {exception_pdu(fc, kIllegalValue), {}};
    const int address = word(p, 1), value = word(p, 3);
    if (fc == 0x05) {
      if (register_map().find(Table::coil, address) < 0) return {exception_pdu(fc, kIllegalAddress), {}};
      // A coil write knows just these two words, on and off.
      if (value != 0xFF00 && value != 0x0000) return {exception_pdu(fc, kIllegalValue), {}};
      a.writes.push_back(site::switch_request(value == 0xFF00));
    } else {
      site::ControlCommand r;
      if (!set_point_write(address, value, r)) return {exception_pdu(fc, kIllegalAddress), {}};
      a.writes.push_back(std::move(r));
    }
    a.pdu = p;  // the echo
  } else {  // 0x10
    if (p.size() < 6) return {exception_pdu(fc, kIllegalValue), {}};
    const int start = word(p, 1), count = word(p, 3), bytes = p[5];
    // The byte count must agree with both the register count and the real length: 2 registers need
    // 4 data bytes and 10 in all.
    if (count < 1 || count > 123 || bytes != 2 * count || p.size() != 6u + bytes)
      return {exception_pdu(fc, kIllegalValue), {}};
    for (int i = 0; i < count; ++i) {
      site::ControlCommand r;
      // Returning a fresh answer drops the commands gathered so far, so one bad address means that
      // none of the writes is passed on.
      if (!set_point_write(start + i, word(p, 6 + 2 * i), r))
        return {exception_pdu(fc, kIllegalAddress), {}};
      a.writes.push_back(std::move(r));
    }
    // The reply repeats the function, start and count without the data.
    a.pdu.assign(p.begin(), p.begin() + 5);
  }
  // A unit that does not answer cannot confirm a write.
  if (!u.online) return {exception_pdu(fc, kDeviceFailure), {}};
  return a;
}

}  // namespace

Answer answer(const UnitState& unit, const std::vector<uint8_t>& p, bool allow_control,
              site::WallClock::time_point now) {
  // Without a function code to repeat, the exception goes out for function 0, as 0x80.
  if (p.empty()) return {exception_pdu(0, kIllegalFunction), {}};
  switch (p[0]) {
    case 0x01: return read(unit, p, Table::coil, true, now);
    case 0x02: return read(unit, p, Table::discrete, true, now);
    case 0x03: return read(unit, p, Table::holding, false, now);
    case 0x04: return read(unit, p, Table::input, false, now);
    case 0x05: case 0x06: case 0x10: return write(unit, p, allow_control);
    default: return {exception_pdu(p[0], kIllegalFunction), {}};
  }
}

}  // namespace modbus_tcp
