// What depends on the processor the plug-in runs on: pointer size, byte order, alignment. These
// run natively and, cross-built, on the gateway's 32-bit ARM under emulation.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fixture.h"

namespace {

// The gateway is 32-bit ARM: a pointer is 4 bytes there.
#if defined(__arm__)
static_assert(sizeof(void*) == 4, "armhf has 4-byte pointers");
#endif

int document_address(Velmora& device, void* out, int out_len, int& ret_len) {
  int rc = 0;
  DeviceFixture::stdout_of([&] { rc = device.DeviceIoControl(803, nullptr, 0, out, out_len, ret_len); });
  return rc;
}

}  // namespace

TEST(Target, DocumentAddressIsOnePointerOfThisTarget) {
  DeviceFixture f;
  f.device.LoadFromCache(patterned_record(1).data(), 839);

  // Room for exactly one pointer: the document itself, not a copy.
  unsigned char out[sizeof(void*) + 4];
  std::memset(out, 0xEE, sizeof out);
  int ret_len = -7;
  ASSERT_EQ(document_address(f.device, out, static_cast<int>(sizeof(void*)), ret_len), 0);
  EXPECT_EQ(ret_len, static_cast<int>(sizeof(void*)));
  const Json::Value* address = nullptr;
  std::memcpy(&address, out, sizeof address);
  EXPECT_EQ(address, &f.device.document_cache().document());
  EXPECT_TRUE(address->isObject());
  for (size_t i = sizeof(void*); i < sizeof out; ++i) EXPECT_EQ(out[i], 0xEE) << i;

  // One byte short: nothing stored, the size needed reported.
  for (int len : {0, static_cast<int>(sizeof(void*)) - 1}) {
    std::memset(out, 0xEE, sizeof out);
    ret_len = -7;
    EXPECT_EQ(document_address(f.device, out, len, ret_len), -1) << len;
    EXPECT_EQ(ret_len, static_cast<int>(sizeof(void*))) << len;
    for (unsigned char b : out) EXPECT_EQ(b, 0xEE) << len;
  }
}

TEST(Target, HandedOverImageIsLittleEndianWhateverTheProcessor) {
  DeviceFixture f;
  f.device.data_id_ = 0x11223344u;
  DeviceFixture::stdout_of([&] { f.device.InitSetting(Json::Value(Json::objectValue)); });
  f.unit.registers[3510] = 0x0102;
  f.unit.registers[3501] = 0xA1B2;
  DeviceFixture::stdout_of([&] { f.cycle(); });

  ASSERT_EQ(f.sink.sent.size(), 1u);
  const std::vector<uint8_t>& image = f.sink.sent[0];
  ASSERT_EQ(image.size(), 839u);
  EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 4),
            std::vector<uint8_t>({0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(image[796], 0xB2);
  EXPECT_EQ(image[797], 0xA1);
  EXPECT_EQ(image[814], 0x02);
  EXPECT_EQ(image[815], 0x01);
  // The stamp's year is a 16-bit field at an even offset of an odd-sized record.
  ttime stamp;
  std::memcpy(&stamp, &f.device.data_.time_stamp, sizeof stamp);
  EXPECT_EQ(image[832], stamp.year & 0xFF);
  EXPECT_EQ(image[833], stamp.year >> 8);
  EXPECT_GE(stamp.year, 2000);
}

TEST(Target, CachedImageAtAnOddAddressRendersAsAnAlignedOne) {
  // A cache buffer need not be aligned: the record and the document must not care.
  const std::vector<uint8_t> image = patterned_record(5);
  std::vector<uint8_t> shifted(image.size() + 1);
  std::memcpy(shifted.data() + 1, image.data(), image.size());

  DeviceFixture aligned, odd;
  DeviceFixture::stdout_of([&] {
    ASSERT_TRUE(aligned.device.LoadFromCache(image.data(), 839));
    ASSERT_TRUE(odd.device.LoadFromCache(shifted.data() + 1, 839));
  });
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 832, odd.record()));

  // The stamps may differ by a second; everything else in the document must not.
  aligned.device.GenJsonData();
  odd.device.GenJsonData();
  Json::Value a = aligned.device.document_cache().document();
  Json::Value b = odd.device.document_cache().document();
  a.removeMember("更新时间");
  b.removeMember("更新时间");
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a.isObject());
  EXPECT_GT(a.size(), 100u);
}
