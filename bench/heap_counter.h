#pragma once

// Live heap bytes of the whole process, for the memory counters of the benchmarks.
namespace heap {

// Bytes held through malloc and its relatives, counted by usable block size. The program
// interposes the C library's allocation functions, so this sees everything: operator new and
// the JSON library's own copies of strings alike.
long long bytes();

}  // namespace heap
