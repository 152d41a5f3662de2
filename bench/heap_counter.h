#pragma once
#include <cstddef>

// Live heap bytes of the whole process, for the memory counters of the benchmarks.
namespace heap {

// Bytes held through operator new (the program replaces the global allocation functions).
long long new_bytes();
// Bytes held through malloc as the C library counts them: operator new and the JSON library's
// own malloc'd strings alike.
long long malloc_bytes();

}  // namespace heap
