// Document requests from host threads while another thread completes polling cycles and cache
// loads. Blocks are written, cache images loaded and the record copied for a document pass under
// one record lock; the document and its text are guarded by the document lock. Built with
// ThreadSanitizer (scripts/test-sanitizers) this must run without a report; in every build each
// document must show every block of the record whole, never half old and half new.
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.h"
#include "signals/points.h"
#include "signals/render.h"

namespace {

using signals::Obj;

// Two unit images that differ in every bit and register: A all zero, B bits on and registers
// 0x7FFF (distinct from A in every code table, scale, counter and register bit but the top one).
constexpr uint16_t kRegisterB = 0x7FFF;

void set_unit(ScriptedLink& unit, bool b) {
  for (const velmora::Block& block : velmora::kBlocks)
    for (int i = 0; i < block.count; ++i) {
      const int a = block.first_address + i;
      if (block.kind == velmora::BlockKind::bits)
        unit.bits[a] = b ? 1 : 0;
      else
        unit.registers[a] = b ? kRegisterB : 0;
    }
}

std::vector<uint8_t> record_image(bool b) {
  std::vector<uint8_t> image(velmora::kRecordSize, 0);
  for (const velmora::Block& block : velmora::kBlocks)
    for (int i = 0; i < block.size(); ++i)
      image[static_cast<size_t>(block.offset + i)] =
          !b ? 0 : block.kind == velmora::BlockKind::bits ? 1 : (i % 2 == 0 ? 0xFF : 0x7F);
  return image;
}

// A member of the document that shows one point, and the block its value comes from.
struct Probe {
  Obj object;
  const char* key;
  bool alert_array;
  int block;
  Json::Value a, b;  // its value when the whole record is image A, or image B
};

const Json::Value& member_of(const Json::Value& doc, const Probe& p) {
  const Json::Value& object = p.object == Obj::top ? doc : doc[signals::kCompressorKey];
  return p.alert_array ? object[signals::kAlertArrayKey][p.key] : object[p.key];
}

// Every point whose value tells the two images apart, with both renderings.
std::vector<Probe> make_probes() {
  Json::Value doc_a, doc_b;
  signals::DocumentWriter wa, wb;
  const auto a = record_image(false), b = record_image(true);
  wa.render(a.data(), doc_a);
  wb.render(b.data(), doc_b);

  std::vector<Probe> probes;
  std::map<std::pair<int, std::string>, int> seen;  // a key shown twice in one object is skipped
  auto add = [&](Obj object, const char* key, bool alert, const signals::Source& source) {
    Probe p{object, key, alert, signals::block_of(source), {}, {}};
    p.a = member_of(doc_a, p);
    p.b = member_of(doc_b, p);
    if (++seen[{static_cast<int>(object) * 2 + alert, key}] == 1 && p.a != p.b)
      probes.push_back(p);
  };
  for (const auto& p : signals::kStatusPoints) add(p.object, p.key, false, p.source);
  for (const auto& p : signals::kAnaloguePoints) add(p.object, p.key, false, p.source);
  for (const auto& p : signals::kAlarmPoints) {
    add(p.object, p.key, false, p.source);
    add(p.object, p.key, true, p.source);
  }
  return probes;
}

// Empty when every block of the document shows one image whole; else what is torn. Before the
// first cycle completes there is no document yet.
std::string torn_blocks(const Json::Value& doc, const std::vector<Probe>& probes) {
  if (doc.isNull()) return {};
  std::map<int, std::set<char>> images;  // per block: which images its points show
  std::string problems;
  int strangers = 0;
  for (const Probe& p : probes) {
    const Json::Value& v = member_of(doc, p);
    if (v == p.a)
      images[p.block].insert('A');
    else if (v == p.b)
      images[p.block].insert('B');
    else if (++strangers <= 3)
      problems += std::string(p.key) + " shows neither image: " + v.toStyledString();
  }
  for (const auto& [block, seen] : images)
    if (seen.size() > 1) problems += std::string(velmora::kBlocks[block].name) + " is torn; ";
  return problems;
}

// Every block of the record must have points that tell the images apart.
TEST(Concurrency, ProbesCoverEveryBlock) {
  std::set<int> blocks;
  for (const Probe& p : make_probes()) blocks.insert(p.block);
  EXPECT_EQ(blocks.size(), static_cast<size_t>(velmora::kBlockCount));
}

TEST(Concurrency, DocumentRequestsDuringCyclesAndCacheLoads) {
  const std::vector<Probe> probes = make_probes();
  const std::vector<uint8_t> images[2] = {record_image(false), record_image(true)};
  constexpr int kCycles = 240;
  constexpr int kMinReads = 40;

  DeviceFixture f;
  std::atomic<bool> done{false};
  bool last_image = false;
  int completed = 0;
  std::vector<std::string> text_faults, address_faults;
  int text_reads = 0, address_reads = 0;

  testing::internal::CaptureStdout();  // every call prints a line; none is checked here

  std::thread poller([&] {
    for (int i = 0; i < kCycles; ++i) {
      const bool b = (i / 3) % 2 == 1;
      if (i % 5 == 4) {
        f.device.LoadFromCache(images[b].data(), velmora::kRecordSize);
      } else {
        set_unit(f.unit, b);
        f.device.RefreshStatus();
        DriveResult dr;
        int r = 1;
        // One request at a time with a yield between, so passes land in the middle of cycles.
        while (r != 0 && f.driver.step(dr, r)) std::this_thread::yield();
      }
      last_image = b;
      ++completed;
    }
    done = true;
  });

  std::thread text_reader([&] {
    std::vector<char> out(1 << 17);
    while (!done || text_reads < kMinReads) {
      int len = 0;
      const int rc = f.device.DeviceIoControl(801, nullptr, 0, out.data(),
                                              static_cast<int>(out.size()), len);
      ++text_reads;
      Json::Value doc;
      Json::Reader reader;
      if (rc != 0 || len <= 0 || len > static_cast<int>(out.size()) ||
          !reader.parse(out.data(), out.data() + len, doc)) {
        text_faults.push_back("801 returned " + std::to_string(rc) + ", length " +
                              std::to_string(len));
        continue;
      }
      const std::string torn = torn_blocks(doc, probes);
      if (!torn.empty() && text_faults.size() < 5) text_faults.push_back(torn);
    }
  });

  std::thread address_reader([&] {
    while (!done || address_reads < kMinReads) {
      Json::Value* address = nullptr;
      int len = 0;
      const int rc = f.device.DeviceIoControl(803, nullptr, 0, &address,
                                              static_cast<int>(sizeof address), len);
      ++address_reads;
      if (rc != 0 || len != static_cast<int>(sizeof address) ||
          address != &f.device.document_cache().document()) {
        address_faults.push_back("803 returned " + std::to_string(rc));
        continue;
      }
      // Another pass may rebuild the document at any moment: read it under its lock.
      Json::Value doc;
      {
        std::lock_guard<std::mutex> lock(f.device.document_cache().mutex());
        doc = *address;
      }
      const std::string torn = torn_blocks(doc, probes);
      if (!torn.empty() && address_faults.size() < 5) address_faults.push_back(torn);
    }
  });

  poller.join();
  text_reader.join();
  address_reader.join();
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(completed, kCycles);
  EXPECT_GE(text_reads, kMinReads);
  EXPECT_GE(address_reads, kMinReads);
  EXPECT_EQ(text_faults, std::vector<std::string>());
  EXPECT_EQ(address_faults, std::vector<std::string>());
  EXPECT_EQ(f.device.cycles_completed(), static_cast<uint64_t>(kCycles));

  // Once the last cycle is in, the next document shows its image in every point.
  char out[1 << 17];
  int len = 0;
  DeviceFixture::stdout_of([&] {
    ASSERT_EQ(f.device.DeviceIoControl(801, nullptr, 0, out, sizeof out, len), 0);
  });
  Json::Value doc;
  ASSERT_TRUE(Json::Reader().parse(out, out + len, doc));
  for (const Probe& p : probes)
    ASSERT_EQ(member_of(doc, p), last_image ? p.b : p.a) << p.key;
}

}  // namespace
