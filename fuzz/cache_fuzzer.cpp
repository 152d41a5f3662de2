// LoadFromCache with any bytes, then the document through code 801. An image of any length but
// one record is refused; the input is also loaded as a record (cut or zero-padded to its size),
// so every input reaches the document, the alarm checks and the text.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "device/control_codes.h"
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  return 0;
}

namespace {

// Code 801 into a buffer of exactly `size` bytes on the heap; the text, or empty when refused.
int document_text(Velmora& device, int size, std::string& text) {
  std::unique_ptr<char[]> out(new char[static_cast<size_t>(size)]);
  int ret_len = -1;
  const int rc = device.DeviceIoControl(velmora::code_number(velmora::Code::document_text),
                                        nullptr, 0, out.get(), size, ret_len);
  FUZZ_CHECK(ret_len > 0);
  if (rc == 0) text.assign(out.get(), static_cast<size_t>(ret_len));
  return rc == 0 ? 0 : ret_len;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Rig rig;
  Velmora& device = rig.device;
  device.b_mode_ = 0;  // the alarm checks run after every load

  // The bytes as they came, in a buffer of their own length.
  std::unique_ptr<uint8_t[]> raw(new uint8_t[size]);
  if (size > 0) std::memcpy(raw.get(), data, size);
  const bool whole = size == static_cast<size_t>(velmora::kRecordSize);
  FUZZ_CHECK(device.LoadFromCache(raw.get(), static_cast<int>(size)) == whole);

  std::vector<uint8_t> image(data, data + std::min(size, static_cast<size_t>(velmora::kRecordSize)));
  image.resize(velmora::kRecordSize, 0);
  if (!whole) FUZZ_CHECK(device.LoadFromCache(image.data(), velmora::kRecordSize));
  FUZZ_CHECK(std::memcmp(&device.data_, image.data(), velmora::kTimeStampOffset) == 0);

  // First too small (the size needed comes back), then exactly that size.
  std::string text;
  const int needed = document_text(device, 1, text);
  FUZZ_CHECK(needed > 1);
  FUZZ_CHECK(document_text(device, needed, text) == 0);
  FUZZ_CHECK(static_cast<int>(text.size()) == needed);
  FUZZ_CHECK(text.front() == '{' && text.back() == '\n');
  Json::Value parsed;
  FUZZ_CHECK(Json::Reader().parse(text, parsed, false) && parsed.isObject());
  return 0;
}
