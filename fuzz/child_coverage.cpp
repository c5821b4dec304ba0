// Built without coverage instrumentation: an instrumented unit declares the
// counters' section bounds itself, and a declaration of ours beside it would
// make the compiler rename its own and lose that unit's counters.
#include "child_coverage.hpp"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

// The linker's bounds of the fuzzer's 8-bit counters of this statically
// linked program.
extern "C" uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern "C" uint8_t __stop___sancov_cntrs[] __attribute__((weak));

namespace fuzzcov {

namespace {

uint8_t* shared = nullptr;

size_t counters_size() {
  if (__start___sancov_cntrs == nullptr || __stop___sancov_cntrs == nullptr) return 0;
  return static_cast<size_t>(__stop___sancov_cntrs - __start___sancov_cntrs);
}

}  // namespace

void share_child_coverage() {
  const size_t n = counters_size();
  if (n == 0 || shared != nullptr) return;
  void* m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    perror("mmap");
    abort();
  }
  shared = static_cast<uint8_t*>(m);
}

void hand_over_coverage() {
  if (shared != nullptr) memcpy(shared, __start___sancov_cntrs, counters_size());
}

void take_over_coverage() {
  if (shared == nullptr) return;
  const size_t n = counters_size();
  for (size_t i = 0; i < n; ++i) {
    if (shared[i] > __start___sancov_cntrs[i]) __start___sancov_cntrs[i] = shared[i];
  }
  memset(shared, 0, n);
}

}  // namespace fuzzcov
