// velmora.so as the host sees it: loaded with dlopen into a process that carries the host
// framework, reached only through get_providers and the host's classes.
#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "host/provider.h"
#include "host/runtime/driver.h"
#include "tests/support/recording_sink.h"
#include "tests/support/scripted_link.h"

namespace {

struct Plugin {
  void* handle = nullptr;
  get_providers_fn get_providers = nullptr;
  Plugin() {
    handle = dlopen(VELMORA_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(dlerror());
    get_providers = reinterpret_cast<get_providers_fn>(dlsym(handle, "get_providers"));
  }
  ~Plugin() { dlclose(handle); }
};

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

}  // namespace

TEST(PluginLoad, ProvidesOneProviderThatCreatesIndependentDevices) {
  Plugin plugin;
  ASSERT_NE(plugin.get_providers, nullptr);
  auto providers = plugin.get_providers();
  ASSERT_EQ(providers.size(), 1u);
  ASSERT_NE(providers[0], nullptr);
  auto* provider = dynamic_cast<OrvSPDeviceProvider*>(providers[0].get());
  ASSERT_NE(provider, nullptr);
  EXPECT_STREQ(typeid(*providers[0]).name(), "15VelmoraProvider");
  // Every call makes a new provider.
  EXPECT_NE(plugin.get_providers()[0].get(), providers[0].get());

  std::unique_ptr<OrvSPDevice> a(provider->create());
  std::unique_ptr<OrvSPDevice> b(provider->create());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a.get(), b.get());
  for (OrvSPDevice* d : {a.get(), b.get()}) {
    EXPECT_EQ(d->DeviceType(), "velmora");
    EXPECT_EQ(d->baud_rate_, 9600);
    EXPECT_EQ(d->port_option_, 1);
    try {
      d->Get_Value(0, "x");
      ADD_FAILURE() << "Get_Value returned";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "数据未就绪");
    }
  }

  // A cycle on one device leaves the other untouched.
  auto* modbus_a = dynamic_cast<SPModbus*>(a.get());
  ASSERT_NE(modbus_a, nullptr);
  RecordingSink sink_a, sink_b;
  a->set_sink(&sink_a);
  b->set_sink(&sink_b);
  a->data_id_ = 11;
  testing::internal::CaptureStdout();
  a->InitSetting(Json::Value(Json::objectValue));
  ScriptedLink unit;
  unit.registers[3510] = 1;
  a->RefreshStatus();
  Driver(*modbus_a, unit).run();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "rvSize is 0\n");
  ASSERT_EQ(sink_a.sent.size(), 1u);
  EXPECT_EQ(sink_a.sent[0][814], 1);
  EXPECT_EQ(sink_a.sent[0][0], 11);
  EXPECT_TRUE(sink_b.calls.empty());
  EXPECT_FALSE(b->data_valid_);

  // The document through code 801, across the boundary.
  char text[65536];
  int len = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(a->DeviceIoControl(801, nullptr, 0, text, sizeof text, len), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Velmora::DeviceIoControl 801\n");
  ASSERT_GT(len, 0);
  EXPECT_EQ(text[0], '{');
  // The library's compact writer escapes non-ASCII text: "开/关机":"开机".
  EXPECT_NE(std::string(text, len).find(R"("\u5f00/\u5173\u673a":"\u5f00\u673a")"),
            std::string::npos);
}

TEST(PluginLoad, ExportsOnlyItsEntryAndNeedsNoHostLibrary) {
  const std::string path = VELMORA_PLUGIN_PATH;
  // Defined dynamic symbols: the entry point alone.
  const auto defined = lines_of(run(std::string(VELMORA_NM) + " -D --defined-only --format=posix " +
                                    path + " | cut -d' ' -f1"));
  EXPECT_EQ(defined, std::set<std::string>({"get_providers"}));
  // The host's classes are left for the host process to resolve.
  const auto undefined = run(std::string(VELMORA_NM) + " -D --undefined-only -C " + path);
  for (const char* host_symbol : {"SPModbus::SPModbus()", "SPModbus::InitSetting",
                                  "OrvVDevice::CheckThresholdBool", "get_ttime",
                                  "SPModbus::modbus_read_bits"})
    EXPECT_NE(undefined.find(host_symbol), std::string::npos) << host_symbol;
  // Nothing links it to the stand-in host.
  const auto dynamic = run(std::string(VELMORA_READELF) + " -d " + path);
  EXPECT_NE(dynamic.find("NEEDED"), std::string::npos);
  EXPECT_EQ(dynamic.find("velmora_host"), std::string::npos) << dynamic;
  // Documents refer to the plug-in's constant member names, so it is never unmapped.
  EXPECT_NE(dynamic.find("NODELETE"), std::string::npos) << dynamic;
}

TEST(PluginLoad, ACopyOfTheDocumentOutlivesTheDeviceAndTheUnload) {
  Json::Value copy;
  {
    Plugin plugin;
    auto providers = plugin.get_providers();
    auto* provider = dynamic_cast<OrvSPDeviceProvider*>(providers[0].get());
    std::unique_ptr<OrvSPDevice> device(provider->create());
    testing::internal::CaptureStdout();
    const unsigned char record[839] = {};
    ASSERT_TRUE(device->LoadFromCache(record, 839));
    Json::Value* document = nullptr;
    int len = 0;
    ASSERT_EQ(device->DeviceIoControl(803, nullptr, 0, &document, sizeof document, len), 0);
    testing::internal::GetCapturedStdout();
    copy = *document;
  }  // the device is gone and the plug-in has been closed
  ASSERT_TRUE(copy.isObject());
  EXPECT_EQ(copy.size(), 427u);
  EXPECT_EQ(copy["开/关机"].asString(), "关机");
  EXPECT_FALSE(Json::FastWriter().write(copy).empty());
}
