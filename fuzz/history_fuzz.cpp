// The runner's history decoding with any bytes as the file. The file is read back by path, as
// `decode` and the simulator's --record read it, and split into whole records and a torn tail;
// each record goes to the device as `decode` gives it (LoadFromCache, then the document through
// code 801); the last one is served by the simulated unit as --record serves it; and the history
// writer must refuse a file that ends in a torn record and append whole records to any other.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <json/json.h>

#include "fuzz/harness.h"
#include "tools/history/history_file.h"
#include "tools/simulator/unit_image.h"

namespace {

constexpr size_t kRecord = static_cast<size_t>(velmora::kRecordSize);

// The history file: in memory, named by a path like any other file.
int g_file = -1;
std::string g_path;

void hold_exactly(const uint8_t* data, size_t size) {
  FUZZ_CHECK(ftruncate(g_file, 0) == 0);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(g_file, data + done, size - done, static_cast<off_t>(done));
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
}

history::Contents read_back() {
  history::Contents contents;
  std::string error;
  FUZZ_CHECK(history::read_file(g_path, contents, error));
  return contents;
}

// As decode does: the record loaded as a cache, its document fetched into the runner's buffer.
void decode(Velmora& device, const history::Record& record) {
  FUZZ_CHECK(device.LoadFromCache(record.data(), static_cast<int>(record.size())));
  std::vector<char> buffer(256 * 1024);
  int length = 0;
  FUZZ_CHECK(device.DeviceIoControl(801, nullptr, 0, buffer.data(),
                                    static_cast<int>(buffer.size()), length) == 0);
  FUZZ_CHECK(length > 0 && length <= static_cast<int>(buffer.size()));
  Json::Value document;
  FUZZ_CHECK(Json::Reader().parse(buffer.data(), buffer.data() + length, document, false));
  FUZZ_CHECK(document.isObject());
}

// As --record does: every point of every block served from the record. Bits go out on the
// wire as 0 or 1, whatever byte the record holds.
void replay(const history::Record& record) {
  sim::UnitImage image;
  image.load_record(record.data());
  for (const velmora::Block& b : velmora::kBlocks) {
    for (int i = 0; i < b.count; ++i) {
      if (b.kind == velmora::BlockKind::bits)
        FUZZ_CHECK((image.bit(b.first_address + i) != 0) == (record[b.offset + i] != 0));
      else
        FUZZ_CHECK(image.reg(b.first_address + i) ==
                   velmora::word_at(record.data(), b.offset + 2 * i));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_stdout();
  g_file = memfd_create("velmora-history", MFD_CLOEXEC);
  if (g_file < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  g_path = "/proc/self/fd/" + std::to_string(g_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Whole records in file order, exactly the file's bytes, and the rest counted as torn.
  const history::Contents split = history::split_records(data, size);
  FUZZ_CHECK(split.records.size() == size / kRecord);
  FUZZ_CHECK(split.torn_bytes == static_cast<long long>(size % kRecord));
  for (size_t i = 0; i < split.records.size(); ++i) {
    FUZZ_CHECK(split.records[i].size() == kRecord);
    FUZZ_CHECK(std::memcmp(split.records[i].data(), data + i * kRecord, kRecord) == 0);
  }

  hold_exactly(data, size);
  const history::Contents read = read_back();
  FUZZ_CHECK(read.records == split.records);
  FUZZ_CHECK(read.torn_bytes == split.torn_bytes);

  // The document build dominates the time of a run: the first record and the last (one after
  // another on the same device, as decode goes) stand for those between.
  if (!read.records.empty()) {
    fuzz::Rig rig;
    decode(rig.device, read.records.front());
    if (read.records.size() > 1) decode(rig.device, read.records.back());
    replay(read.records.back());
  }

  // Appending to a torn file would misalign every later record: refused, the file untouched.
  // A sound file gains one whole record at its end.
  history::Writer writer;
  std::string error;
  const bool opened = writer.open(g_path, error);
  FUZZ_CHECK(opened == (split.torn_bytes == 0));
  if (!opened) {
    FUZZ_CHECK(!error.empty());
    FUZZ_CHECK(lseek(g_file, 0, SEEK_END) == static_cast<off_t>(size));
    return 0;
  }
  history::Record added(kRecord, 0);
  std::memcpy(added.data(), data, std::min(size, kRecord));
  FUZZ_CHECK(writer.append(added.data(), static_cast<int>(added.size()), error));
  FUZZ_CHECK(!writer.append(added.data(), static_cast<int>(added.size()) - 1, error));
  const history::Contents grown = read_back();
  FUZZ_CHECK(grown.torn_bytes == 0);
  FUZZ_CHECK(grown.records.size() == split.records.size() + 1);
  FUZZ_CHECK(grown.records.back() == added);
  return 0;
}
