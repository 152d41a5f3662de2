// Interposes the C library's allocation functions with ones that count the bytes they hold, for
// the whole process. The usable size of each block is counted on both sides, so allocation and
// release always balance. (mallinfo would count blocks parked in the thread cache as in use.)
#include "bench/heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}

namespace {

std::atomic<long long> g_bytes{0};

void* held(void* p) {
  if (p != nullptr)
    g_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

}  // namespace

namespace heap {
long long bytes() { return g_bytes.load(); }
}  // namespace heap

extern "C" {

void* malloc(std::size_t size) noexcept { return held(__libc_malloc(size)); }

void* calloc(std::size_t count, std::size_t size) noexcept {
  return held(__libc_calloc(count, size));
}

void free(void* p) noexcept {
  if (p == nullptr) return;
  g_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  __libc_free(p);
}

void* realloc(void* p, std::size_t size) noexcept {
  const long long before = p != nullptr ? static_cast<long long>(malloc_usable_size(p)) : 0;
  void* q = __libc_realloc(p, size);
  if (q != nullptr || size == 0) g_bytes.fetch_sub(before, std::memory_order_relaxed);
  return held(q);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return held(__libc_memalign(alignment, size));
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return held(__libc_memalign(alignment, size));
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = held(__libc_memalign(alignment, size));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
