// An independent reading of the register map: for random records, what every one of the 460
// points must show is worked out here from the record's bytes and the row's Modbus source alone
// (its own block table, its own decoding), then compared with the document and with the text of
// code 801 parsed back.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "document_fixture.h"

namespace {

using signals::Obj;
using signals::SourceKind;

// The record's blocks as the unit's register map lays them out: kind, first address, count,
// in record order from offset 4.
struct MapBlock {
  bool bits;
  int first, count;
};
constexpr MapBlock kMap[] = {
    {true, 7001, 64},       {true, 7065, 32},       {true, 8101, 100},
    {false, 7001, 63},      {false, 7064, 33},      {false, 7097, 24},
    {false, 8101, 38},      {true, 8501, 32},       {false, 8501, 12},
    {true, 8601, 32},       {false, 8601, 32},      {false, 8801, 64},
    {false, 3501, 18},
};

int offset_of(bool bits, int address) {
  int at = 4;
  for (const MapBlock& b : kMap) {
    if (b.bits == bits && address >= b.first && address < b.first + b.count)
      return at + (bits ? 1 : 2) * (address - b.first);
    at += (b.bits ? 1 : 2) * b.count;
  }
  ADD_FAILURE() << "address " << address << " is in no block";
  return 0;
}

struct Reading {
  const std::vector<uint8_t>& record;
  uint8_t byte(int address) const { return record.at(static_cast<size_t>(offset_of(true, address))); }
  uint32_t word(int address) const {
    const size_t at = static_cast<size_t>(offset_of(false, address));
    return record.at(at) + 256u * record.at(at + 1);
  }
  // The source as a number: bit byte, register, or register bit.
  uint32_t value(const signals::Source& s) const {
    switch (s.kind) {
      case SourceKind::bit: return byte(s.address);
      case SourceKind::reg: return word(s.address);
      case SourceKind::reg_bit: return (word(s.address) & (1u << s.bit)) != 0;
      case SourceKind::reg_pair: break;
    }
    ADD_FAILURE() << "a pair is no single value";
    return 0;
  }
};

Json::Value expected_status(const signals::StatusPoint& p, const Reading& r) {
  const uint32_t v = r.value(p.source);
  const signals::CodeTexts& table = signals::kCodeTables[static_cast<int>(p.table)];
  if (v <= 2 && table.text[v] != nullptr) return table.text[v];
  return "无效值";
}

Json::Value expected_analogue(const signals::AnaloguePoint& p, const Reading& r) {
  switch (p.rendering) {
    case signals::Rendering::reserved_bit:
      return static_cast<double>(r.byte(p.source.address));
    case signals::Rendering::counter: {
      int64_t raw = static_cast<int64_t>(r.word(p.source.address)) * 65536 +
                    r.word(p.source.address + 1);
      if (raw >= (int64_t{1} << 31)) raw -= int64_t{1} << 32;
      const int64_t whole = raw / 100;  // truncates toward zero
      return static_cast<Json::Int>(whole);
    }
    case signals::Rendering::scaled:
      break;
  }
  const float raw = static_cast<float>(r.word(p.source.address));
  const float scaled = p.divisor == 1 ? raw : raw / static_cast<float>(p.divisor);
  return static_cast<double>(scaled);
}

std::string expected_time(const std::vector<uint8_t>& record) {
  const uint8_t* t = record.data() + 832;
  return std::to_string(t[0] + 256 * t[1]) + "-" + std::to_string(t[2]) + "-" +
         std::to_string(t[3]) + " " + std::to_string(t[4]) + ":" + std::to_string(t[5]) + ":" +
         std::to_string(t[6]);
}

// Compares type and value of one member; returns the number of points checked (0 or 1).
int compare(const Json::Value& object, const char* key, const Json::Value& want,
            const std::string& where) {
  if (!object.isMember(key)) {
    ADD_FAILURE() << where << ": " << key << " is missing";
    return 0;
  }
  const Json::Value& got = object[key];
  EXPECT_EQ(got.type(), want.type()) << where << ": " << key << " is a " << type_name(got)
                                     << ", not a " << type_name(want);
  EXPECT_EQ(got, want) << where << ": " << key << " shows " << got.toStyledString()
                       << " instead of " << want.toStyledString();
  return 1;
}

// Every point of the document against the record; returns how many points were checked.
int check_document(const Json::Value& doc, const std::vector<uint8_t>& record,
                   const std::string& where) {
  const Reading r{record};
  auto object = [&](Obj o) -> const Json::Value& {
    return o == Obj::top ? doc : doc[signals::kCompressorKey];
  };
  int points = 0;
  for (const auto& p : signals::kStatusPoints)
    points += compare(object(p.object), p.key, expected_status(p, r), where);
  for (const auto& p : signals::kAnaloguePoints)
    points += compare(object(p.object), p.key, expected_analogue(p, r), where);
  for (const auto& p : signals::kAlarmPoints) {
    const bool set = r.value(p.source) != 0;
    points += compare(object(p.object), p.key, set ? "告警" : "正常", where);
    compare(object(p.object)[signals::kAlertArrayKey], p.key, set, where + " AlertArray");
  }
  compare(doc, signals::kTimeKey, expected_time(record), where);
  return points;
}

std::vector<std::vector<uint8_t>> images() {
  std::vector<std::vector<uint8_t>> out;
  for (uint8_t fill : {0x00, 0x01, 0xFF, 0x80}) out.emplace_back(velmora::kRecordSize, fill);
  std::mt19937 random(839);
  for (int n = 0; n < 24; ++n) {
    std::vector<uint8_t> image(velmora::kRecordSize);
    // Half of them with bit bytes 0 or 1 only, as a unit delivers them.
    for (uint8_t& b : image) b = static_cast<uint8_t>(random() & (n % 2 ? 0xFF : 0x01));
    out.push_back(image);
  }
  return out;
}

TEST(DocumentExactness, EveryPointOfRandomRecords) {
  for (const auto& image : images()) {
    DocumentFixture f;
    DeviceFixture::stdout_of(
        [&] { ASSERT_TRUE(f.device.LoadFromCache(image.data(), velmora::kRecordSize)); });
    // The load restamps the record: the expectation reads the record as it now stands.
    const std::vector<uint8_t> record = f.record_bytes();
    ASSERT_TRUE(std::equal(image.begin() + 4, image.begin() + 832, record.begin() + 4));

    const std::string text = f.quiet_text();
    const Json::Value& doc = f.device.document_cache().document();
    ASSERT_EQ(check_document(doc, record, "document"), 460);

    // The text is the library's compact writing of that document, and reads back to the same
    // values, reals to the last bit.
    EXPECT_EQ(text, Json::FastWriter().write(doc));
    Json::Value parsed;
    ASSERT_TRUE(Json::Reader().parse(text, parsed));
    EXPECT_EQ(check_document(parsed, record, "text"), 460);
    if (HasFailure()) return;  // one record's worth of messages is enough
  }
}

}  // namespace
