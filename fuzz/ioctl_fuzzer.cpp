// DeviceIoControl with any code, input bytes and output size, then the unit's reply to whatever
// write it issued. The last bytes of an input choose, from the end backwards: the mode, the code
// (one the device handles, or any 32-bit code), the output size, flags and the echo the unit
// answers with; the bytes before them are the command's input.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "device/control_codes.h"
#include "fuzz/harness.h"

namespace {

using velmora::Code;

// The codes the device handles itself, so that most inputs reach them; other selectors give a
// raw 32-bit code.
constexpr Code kCodes[] = {Code::unit_on,         Code::unit_off,         Code::return_temp,
                           Code::return_humidity, Code::write_register,   Code::write_registers,
                           Code::set_by_signal,   Code::switch_by_signal, Code::document_text,
                           Code::document_address, Code::status};
constexpr int kDocumentText = velmora::code_number(Code::document_text);
constexpr int kDocumentAddress = velmora::code_number(Code::document_address);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  fuzz::Rig rig;
  Velmora& device = rig.device;

  const uint8_t mode = in.ConsumeIntegral<uint8_t>();
  device.b_mode_ = mode % 4;  // 1: code 320 takes raw text, else JSON
  const uint8_t selector = in.ConsumeIntegral<uint8_t>();
  const int code = selector < 2 * std::size(kCodes)
                       ? velmora::code_number(kCodes[selector % std::size(kCodes)])
                       : in.ConsumeIntegral<int32_t>();
  const int out_len = in.ConsumeIntegralInRange<int>(-2, 70000);
  const uint8_t flags = in.ConsumeIntegral<uint8_t>();
  const uint16_t echo = in.ConsumeIntegral<uint16_t>();
  if (flags & 1) {
    // A record in place, so that codes 801 and 803 have a document to build.
    std::vector<uint8_t> image(velmora::kRecordSize, flags);
    device.LoadFromCache(image.data(), velmora::kRecordSize);
  }

  // The input exactly as long as it claims, on the heap, so any read past it is caught.
  const std::vector<uint8_t> rest = in.ConsumeRemainingBytes<uint8_t>();
  std::unique_ptr<uint8_t[]> input(rest.empty() ? nullptr : new uint8_t[rest.size()]);
  if (!rest.empty()) std::memcpy(input.get(), rest.data(), rest.size());
  int in_len = static_cast<int>(rest.size());
  if (flags & 2) in_len = -in_len - 1;  // a length the caller got wrong

  const size_t out_size = out_len > 0 ? static_cast<size_t>(out_len) : 0;
  std::unique_ptr<uint8_t[]> output(flags & 4 ? nullptr : new uint8_t[out_size]);
  int ret_len = -12345;
  const int rc = device.DeviceIoControl(code, input.get(), in_len, output.get(), out_len, ret_len);

  FUZZ_CHECK(rc == 0 || rc == -1);
  const bool sound_buffers = in_len >= 0 && out_len >= 0 && (output != nullptr || out_len == 0);
  if (code == kDocumentText && sound_buffers) {
    // The text fits and was copied, or the size it needs is reported.
    FUZZ_CHECK(ret_len > 0);
    FUZZ_CHECK(rc == 0 ? ret_len <= out_len : ret_len > out_len);
  }
  if (code == kDocumentAddress && sound_buffers) {
    FUZZ_CHECK(ret_len == static_cast<int>(sizeof(void*)));
    FUZZ_CHECK((rc == 0) == (out_len >= ret_len));
  }

  // Code 803 lends the document itself: the host may write through the address, even put a
  // value of another kind where one of the document's objects was. The next rebuild must cope.
  if (code == kDocumentAddress && rc == 0 && (flags & 16) && output != nullptr) {
    Json::Value* lent = nullptr;
    std::memcpy(&lent, output.get(), sizeof lent);
    FUZZ_CHECK(lent == &device.document_cache().document());
    Json::Value* target[] = {lent, &(*lent)["压机系统A状态"], &(*lent)["AlertArray"],
                             &(*lent)["开/关机"]};
    const Json::Value values[] = {Json::Value(), Json::Value(echo), Json::Value("x"),
                                  Json::Value(Json::arrayValue), Json::Value(Json::objectValue)};
    *target[echo % std::size(target)] = values[(echo >> 4) % std::size(values)];
    std::vector<uint8_t> image(velmora::kRecordSize, static_cast<uint8_t>(echo));
    device.LoadFromCache(image.data(), velmora::kRecordSize);
    std::vector<char> text(1 << 17);
    int len = 0;
    FUZZ_CHECK(device.DeviceIoControl(kDocumentText, nullptr, 0, text.data(),
                                      static_cast<int>(text.size()), len) == 0);
  }

  // The unit answers the write, if one was issued, echoing a value of the input's choosing.
  if (device.has_request()) {
    if (flags & 8) rig.unit.echo_next(echo);
    rig.driver.run();
    FUZZ_CHECK(device.ctrl_status_ >= velmora::status::unknown &&
               device.ctrl_status_ <= velmora::status::echo_differs);
  }
  // Whatever happened, the next polling cycle starts afresh and completes.
  device.RefreshStatus();
  rig.driver.run();
  FUZZ_CHECK(device.poll_state_ == Velmora::kLastPollState);
  return 0;
}
