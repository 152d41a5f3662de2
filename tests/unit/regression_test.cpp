// Faults found by fuzzing and review, each kept as the case that showed it.
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

// Runs a control code with standard output captured; false when an exception escaped it.
bool control(Velmora& device, int code, void* out, int out_len, int& rc, int& len) {
  std::string thrown;
  DeviceFixture::stdout_of([&] {
    try {
      rc = device.DeviceIoControl(code, nullptr, 0, out, out_len, len);
    } catch (const std::exception& e) {
      thrown = e.what();
    }
  });
  if (!thrown.empty()) ADD_FAILURE() << "code " << code << " threw into the host: " << thrown;
  return thrown.empty();
}

// The document as code 801 gives it, parsed, without the time of the data (devices loaded a
// moment apart may differ there).
Json::Value document_of(Velmora& device) {
  std::vector<char> out(1 << 17);
  int len = 0;
  int rc = -2;
  if (!control(device, 801, out.data(), static_cast<int>(out.size()), rc, len)) return {};
  EXPECT_EQ(rc, 0);
  Json::Value doc;
  EXPECT_TRUE(Json::Reader().parse(out.data(), out.data() + (rc == 0 ? len : 0), doc));
  doc.removeMember("更新时间");
  return doc;
}

}  // namespace

// Code 803 lends the document itself, so the host can write through the address. Where it put
// another kind in place of one of the document's objects, the next rebuild's member lookups threw
// a JSON library exception out of DeviceIoControl into the host.
TEST(Regression, RebuildAfterTheLentDocumentWasReshaped) {
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> edit;
  };
  const Case cases[] = {
      {"document made an array", [](Json::Value& d) { d = Json::Value(Json::arrayValue); }},
      {"document made a number", [](Json::Value& d) { d = 7; }},
      {"compressor object made a number", [](Json::Value& d) { d["压机系统A状态"] = 5; }},
      {"alert array made an array",
       [](Json::Value& d) { d["AlertArray"] = Json::Value(Json::arrayValue); }},
      {"compressor alert array made a text", [](Json::Value& d) { d["压机系统A状态"]["AlertArray"] = "x"; }},
      {"members removed", [](Json::Value& d) { d.removeMember("AlertArray"); d.removeMember("开/关机"); }},
      {"a point made an object", [](Json::Value& d) { d["开/关机"] = Json::Value(Json::objectValue); }},
  };
  const std::vector<uint8_t> first = patterned_record(1), second = patterned_record(2);
  DeviceFixture reference;
  DeviceFixture::stdout_of([&] { reference.device.LoadFromCache(second.data(), 839); });
  const Json::Value expected = document_of(reference.device);
  ASSERT_TRUE(expected.isObject());

  for (const Case& c : cases) {
    DeviceFixture f;
    Json::Value* lent = nullptr;
    int len = 0;
    DeviceFixture::stdout_of([&] {
      f.device.LoadFromCache(first.data(), 839);
      ASSERT_EQ(f.device.DeviceIoControl(803, nullptr, 0, &lent, sizeof lent, len), 0);
    });
    ASSERT_EQ(lent, &f.device.document_cache().document()) << c.name;
    c.edit(*lent);

    // The next cycle's rebuild puts every point back where it belongs.
    DeviceFixture::stdout_of([&] { f.device.LoadFromCache(second.data(), 839); });
    EXPECT_EQ(document_of(f.device), expected) << c.name;

    // Lent again and reshaped again: code 803's own rebuild copes as well.
    int rc = -2;
    ASSERT_TRUE(control(f.device, 803, &lent, sizeof lent, rc, len)) << c.name;
    c.edit(*lent);
    DeviceFixture::stdout_of([&] { f.device.LoadFromCache(first.data(), 839); });
    rc = -2;
    EXPECT_TRUE(control(f.device, 803, &lent, sizeof lent, rc, len)) << c.name;
    EXPECT_EQ(rc, 0) << c.name;
    EXPECT_TRUE(lent->isObject()) << c.name;
  }
}
