// CPU and memory of one device: a polling cycle, a document rebuild, code 801, and the JSON
// library's compact writer on the same document as the floor that code 801 is measured against.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "bench/bench_unit.h"
#include "bench/heap_counter.h"
#include "device/velmora.h"

namespace {

constexpr int kVariants = 2;  // consecutive cycles alternate between these reply sets

const std::vector<bench::CycleReplies>& replies() {
  static const std::vector<bench::CycleReplies> sets = [] {
    std::vector<bench::CycleReplies> s;
    for (int v = 0; v < kVariants; ++v) s.push_back(bench::make_replies(v));
    return s;
  }();
  return sets;
}

// Big enough for any document text: every member escaped to the full.
constexpr int kOutSize = 1 << 20;

int code_801(Velmora& device, std::vector<char>& out) {
  int ret_len = 0;
  device.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), ret_len);
  return ret_len;
}

double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void BM_PollCycle(benchmark::State& state) {
  Velmora device;
  bench::configure(device);
  std::size_t i = 0;
  for (auto _ : state) bench::feed_cycle(device, replies()[i++ % kVariants]);
  state.counters["checks_per_cycle"] = static_cast<double>(device.check_seq_ - 1);
}

void BM_DocumentRebuild(benchmark::State& state) {
  Velmora device;
  bench::configure(device);
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::feed_cycle(device, replies()[i++ % kVariants]);
    state.ResumeTiming();
    device.GenJsonData();
  }
}

void BM_Code801(benchmark::State& state) {
  Velmora device;
  bench::configure(device);
  std::vector<char> out(kOutSize);
  std::size_t i = 0;
  int length = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::feed_cycle(device, replies()[i++ % kVariants]);
    state.ResumeTiming();
    length = code_801(device, out);
  }
  state.counters["text_bytes"] = length;
}

void BM_Code801Again(benchmark::State& state) {
  Velmora device;
  bench::configure(device);
  std::vector<char> out(kOutSize);
  bench::feed_cycle(device, replies()[0]);
  code_801(device, out);
  for (auto _ : state) benchmark::DoNotOptimize(code_801(device, out));
}

// The same documents as BM_Code801 writes, one per reply set, taken in the same turn.
void BM_LibraryWriterFloor(benchmark::State& state) {
  std::vector<char> out(kOutSize);
  std::vector<std::unique_ptr<Velmora>> devices;
  for (int v = 0; v < kVariants; ++v) {
    devices.emplace_back(new Velmora());
    bench::configure(*devices.back());
    bench::feed_cycle(*devices.back(), replies()[static_cast<std::size_t>(v)]);
    code_801(*devices.back(), out);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    Json::FastWriter writer;
    std::string text = writer.write(devices[i++ % kVariants]->document_cache().document());
    benchmark::DoNotOptimize(text.data());
  }
}

// A device as the host holds it after its first document; one device alone, then each of a
// thousand in one process. A warm-up device first takes the process's one-time allocations.
// Devices number `first` .. `first + count - 1`; device n gets reply set n, so a single device
// can be measured with any of the documents that the thousand hold.
double devices_heap(int count, std::vector<char>& out, int first = 0) {
  std::vector<std::unique_ptr<Velmora>> devices;
  devices.reserve(static_cast<std::size_t>(count));
  const long long before = heap::bytes();
  for (int n = 0; n < count; ++n) {
    devices.emplace_back(new Velmora());
    bench::configure(*devices.back());
    bench::feed_cycle(*devices.back(), replies()[static_cast<std::size_t>(first + n) % kVariants]);
    code_801(*devices.back(), out);
  }
  // The vector of pointers is the bench's own bookkeeping, not the devices'.
  const double own = static_cast<double>(devices.capacity() * sizeof(devices[0]));
  return (static_cast<double>(heap::bytes() - before) - own) / count;
}

void BM_DeviceHeap(benchmark::State& state) {
  std::vector<char> out(kOutSize);
  double one = 0, many = 0;
  for (auto _ : state) {
    devices_heap(1, out);  // warm-up
    // One device is the mean of single devices over the reply sets the thousand share: the
    // documents' texts differ in length by a few bytes from one set to the next.
    one = 0;
    for (int v = 0; v < kVariants; ++v) one += devices_heap(1, out, v) / kVariants;
    many = devices_heap(1000, out);
  }
  state.counters["heap_one_device"] = one;
  state.counters["heap_per_device_of_1000"] = many;
}

}  // namespace

BENCHMARK(BM_PollCycle)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);
BENCHMARK(BM_DocumentRebuild)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);
BENCHMARK(BM_Code801)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);
BENCHMARK(BM_Code801Again)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);
BENCHMARK(BM_LibraryWriterFloor)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);
BENCHMARK(BM_DeviceHeap)->Unit(benchmark::kMillisecond)->Iterations(1)->ComputeStatistics("min", min_of);
