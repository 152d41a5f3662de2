// The text of code 801: written by the JSON library's compact writer, kept from one build to the
// next, and never older than the document it claims to be, also while code 803 has lent the
// document out and while other threads complete cycles and ask for the text at the same time.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "document_fixture.h"

namespace {

const char* const kPower = "室内机状态开/关状态";      // bit 7001
const char* const kTemp = "室内机状态室外环境平均温度";  // register 7002 / 10

std::string library_text(const Json::Value& doc) { return Json::FastWriter().write(doc); }

TEST(DocumentText, FollowsEachBuild) {
  DocumentFixture f;
  f.show(RecordImage{}.reg(7002, 100));
  const std::string first = f.quiet_text();
  EXPECT_EQ(first, library_text(f.device.document_cache().document()));
  EXPECT_NE(first.find(":10.0,"), std::string::npos);
  EXPECT_EQ(f.quiet_text(), first);

  // The record changes but no cycle completes: the same text.
  auto* bytes = reinterpret_cast<uint8_t*>(&f.device.data_);
  bytes[velmora::locate(velmora::BlockKind::registers, 7002)] = 200;
  EXPECT_EQ(f.quiet_text(), first);

  // A completed cycle, within the same second or not: the text of the new build.
  DeviceFixture::stdout_of([&] { f.device.RoundDone(); });
  const std::string second = f.quiet_text();
  EXPECT_NE(second, first);
  EXPECT_EQ(second, library_text(f.device.document_cache().document()));
  EXPECT_EQ(f.device.document_cache().document()[kTemp], Json::Value(20.0));
  EXPECT_EQ(f.quiet_text(), second);
}

TEST(DocumentText, LendingTheDocumentEndsTheKeptText) {
  DocumentFixture f;
  f.show(RecordImage{}.bit(7001, 1));
  f.quiet_text();

  Json::Value* doc = nullptr;
  int len = 0;
  DeviceFixture::stdout_of([&] {
    ASSERT_EQ(f.device.DeviceIoControl(803, nullptr, 0, &doc, sizeof doc, len), 0);
  });
  ASSERT_EQ(doc, &f.device.document_cache().document());

  // The caller changes the document through the address: every text shows the change, the
  // second one too.
  (*doc)[kPower] = "first change";
  EXPECT_EQ(Json::Value(f.quiet_text().find("first change") != std::string::npos), true);
  (*doc)[kPower] = "second change";
  (*doc)["added by the caller"] = 1;
  doc->removeMember(kTemp);
  const std::string lent = f.quiet_text();
  EXPECT_EQ(lent, library_text(*doc));
  EXPECT_NE(lent.find("second change"), std::string::npos);

  // The next build rewrites every point, the removed one included, and keeps what the caller
  // added (members are never removed).
  f.show(RecordImage{}.bit(7001, 0).reg(7002, 50));
  EXPECT_EQ(f.device.document_cache().document()[kPower], Json::Value("关机"));
  EXPECT_EQ(f.device.document_cache().document()[kTemp], Json::Value(5.0));
  EXPECT_EQ(f.device.document_cache().document()["added by the caller"], Json::Value(1));
  const std::string rebuilt = f.quiet_text();
  EXPECT_EQ(rebuilt, library_text(f.device.document_cache().document()));
  EXPECT_EQ(f.quiet_text(), rebuilt);
}

// ---- two hosts threads asking for the text while a third completes cycles ----

// Image B differs from image A (all zero) in every block.
uint16_t register_b(int address) { return static_cast<uint16_t>(address * 7 + 1); }

void set_unit(ScriptedLink& unit, bool b) {
  for (const velmora::Block& block : velmora::kBlocks)
    for (int i = 0; i < block.count; ++i) {
      const int a = block.first_address + i;
      if (block.kind == velmora::BlockKind::bits)
        unit.bits[a] = b ? 1 : 0;
      else
        unit.registers[a] = b ? register_b(a) : 0;
    }
}

RecordImage image(bool b) {
  RecordImage r;
  if (!b) return r;
  for (const velmora::Block& block : velmora::kBlocks)
    for (int i = 0; i < block.count; ++i) {
      const int a = block.first_address + i;
      if (block.kind == velmora::BlockKind::bits)
        r.bit(a, 1);
      else
        r.reg(a, register_b(a));
    }
  return r;
}

// The document of an image, without its time.
Json::Value reference(bool b) {
  DocumentFixture f;
  Json::Value doc = f.show(image(b));
  doc.removeMember(signals::kTimeKey);
  return doc;
}

// A member that tells the images apart, and the block of the record it shows.
struct Probe {
  signals::Obj object;
  const char* key;
  bool flag;  // the member of "AlertArray"
  int block;
};

const Json::Value& member(const Json::Value& doc, const Probe& p) {
  const Json::Value& o = p.object == signals::Obj::top ? doc : doc[signals::kCompressorKey];
  return p.flag ? o[signals::kAlertArrayKey][p.key] : o[p.key];
}

std::vector<Probe> probes(const Json::Value (&images)[2]) {
  std::vector<Probe> all;
  for (const auto& p : signals::kStatusPoints)
    all.push_back({p.object, p.key, false, signals::block_of(p.source)});
  for (const auto& p : signals::kAnaloguePoints)
    all.push_back({p.object, p.key, false, signals::block_of(p.source)});
  for (const auto& p : signals::kAlarmPoints) {
    all.push_back({p.object, p.key, false, signals::block_of(p.source)});
    all.push_back({p.object, p.key, true, signals::block_of(p.source)});
  }
  std::vector<Probe> telling;
  for (const Probe& p : all)
    if (member(images[0], p) != member(images[1], p)) telling.push_back(p);
  return telling;
}

// A pass copies the record as it stands, which may be part-way through the next cycle: each
// block shows one image whole, but blocks may come from different cycles. "" when that holds.
std::string torn(const Json::Value& doc, const Json::Value (&images)[2],
                 const std::vector<Probe>& telling) {
  int seen[velmora::kBlockCount] = {};  // bit 0: image A, bit 1: image B
  for (const Probe& p : telling) {
    const Json::Value& v = member(doc, p);
    if (v == member(images[0], p))
      seen[p.block] |= 1;
    else if (v == member(images[1], p))
      seen[p.block] |= 2;
    else
      return std::string(p.key) + " shows neither image";
  }
  for (int b = 0; b < velmora::kBlockCount; ++b)
    if (seen[b] == 3) return std::string(velmora::kBlocks[b].name) + " is torn";
  return "";
}

TEST(DocumentText, TwoReadersWhileCyclesComplete) {
  const Json::Value expected[2] = {reference(false), reference(true)};
  const std::vector<Probe> telling = probes(expected);
  std::set<int> blocks;
  for (const Probe& p : telling) blocks.insert(p.block);
  ASSERT_EQ(blocks.size(), static_cast<size_t>(velmora::kBlockCount));
  constexpr int kCycles = 120;
  constexpr int kMinReads = 30;

  DocumentFixture f;
  std::atomic<bool> done{false};
  bool last = false;
  testing::internal::CaptureStdout();  // every call prints a line; none is checked here

  std::thread poller([&] {
    for (int i = 0; i < kCycles; ++i) {
      const bool b = i % 2 == 1;
      if (i % 4 == 3) {
        f.device.LoadFromCache(image(b).bytes.data(), velmora::kRecordSize);
      } else {
        set_unit(f.unit, b);
        f.device.RefreshStatus();
        DriveResult dr;
        int r = 1;
        while (r != 0 && f.driver.step(dr, r)) std::this_thread::yield();
      }
      last = b;
    }
    done = true;
  });

  struct Reader {
    int reads = 0;
    std::vector<std::string> faults;
  };
  auto read = [&](Reader& me) {
    std::vector<char> out(1 << 18);
    while (!done || me.reads < kMinReads) {
      int len = 0;
      const int rc = f.device.DeviceIoControl(801, nullptr, 0, out.data(),
                                              static_cast<int>(out.size()), len);
      ++me.reads;
      const std::string text(out.data(), rc == 0 && len > 0 ? static_cast<size_t>(len) : 0);
      Json::Value doc;
      if (rc != 0 || !Json::Reader().parse(text, doc)) {
        me.faults.push_back("801 returned " + std::to_string(rc) + ", length " +
                            std::to_string(len));
        continue;
      }
      if (doc.isNull()) continue;  // no cycle completed yet
      // The library's own writing of what it holds: nothing torn, nothing mixed in.
      if (library_text(doc) != text) me.faults.push_back("not the writer's text");
      const std::string problem = torn(doc, expected, telling);
      if (!problem.empty()) me.faults.push_back(problem);
      if (me.faults.size() > 5) break;
    }
  };
  Reader one, two;
  std::thread first(read, std::ref(one)), second(read, std::ref(two));
  poller.join();
  first.join();
  second.join();
  const std::string final_text = f.text();
  testing::internal::GetCapturedStdout();

  EXPECT_GE(one.reads, kMinReads);
  EXPECT_GE(two.reads, kMinReads);
  EXPECT_EQ(one.faults, std::vector<std::string>());
  EXPECT_EQ(two.faults, std::vector<std::string>());
  // Once the cycles are over, the text shows the last of them.
  Json::Value doc;
  ASSERT_TRUE(Json::Reader().parse(final_text, doc));
  doc.removeMember(signals::kTimeKey);
  EXPECT_EQ(doc, expected[last]);
}

}  // namespace
