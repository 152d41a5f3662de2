#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "fixture.h"
#include "signals/render.h"

// A record image set point by point by Modbus address, loaded into a device the way a host
// restores a cached record, and the document built from it.
struct RecordImage {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(velmora::kRecordSize, 0);

  RecordImage& bit(int address, uint8_t value) {
    bytes.at(static_cast<size_t>(velmora::locate(velmora::BlockKind::bits, address))) = value;
    return *this;
  }
  RecordImage& reg(int address, uint16_t value) {
    const size_t at = static_cast<size_t>(velmora::locate(velmora::BlockKind::registers, address));
    bytes.at(at) = static_cast<uint8_t>(value & 0xFF);
    bytes.at(at + 1) = static_cast<uint8_t>(value >> 8);
    return *this;
  }
};

struct DocumentFixture : DeviceFixture {
  // Loads the image (a completed cycle) and returns the document the next request sees.
  const Json::Value& show(const RecordImage& image) {
    stdout_of([&] { device.LoadFromCache(image.bytes.data(), velmora::kRecordSize); });
    device.GenJsonData();
    return device.document_cache().document();
  }

  // Code 801 as a host calls it (its diagnostic line left on standard output); the text, or ""
  // when the call fails.
  std::string text() {
    std::vector<char> out(1 << 18);
    int len = 0;
    if (device.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), len) != 0)
      return "";
    return std::string(out.data(), static_cast<size_t>(len));
  }
  std::string quiet_text() {
    std::string t;
    stdout_of([&] { t = text(); });
    return t;
  }

  const Json::Value& compressor() {
    return device.document_cache().document()[signals::kCompressorKey];
  }
};

// The JSON type's name, for messages that say what a member turned out to be.
inline const char* type_name(const Json::Value& v) {
  switch (v.type()) {
    case Json::nullValue: return "null";
    case Json::intValue: return "int";
    case Json::uintValue: return "uint";
    case Json::realValue: return "real";
    case Json::stringValue: return "string";
    case Json::booleanValue: return "bool";
    case Json::arrayValue: return "array";
    case Json::objectValue: return "object";
  }
  return "?";
}
