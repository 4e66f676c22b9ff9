/*
 * Places every counted buffer of a compiled function in one heap block; AlignedBufferBytes and
 * MallocContiguousBuffers must apply the same TakesBlockSpace test and AlignedSize rounding, so
 * that the offsets handed out fit the total.
 */
#include "runtime/xla/cpu_function_runtime.h"

#include <cstdlib>
#include <new>

namespace xla {
namespace cpu_function_runtime {

size_t AlignedBufferBytes(const BufferInfo* infos, size_t n, bool allocate_entry_params) {
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    if (TakesBlockSpace(infos[i], allocate_entry_params)) total += AlignedSize(infos[i].size());
  }
  return total;
}

void* MallocContiguousBuffers(const BufferInfo* infos, size_t n, bool allocate_entry_params,
                              void** bufs) {
  const size_t total = AlignedBufferBytes(infos, n, allocate_entry_params);
  void* block = nullptr;
  if (total > 0) {
    // The total is a sum of kAlign multiples, as aligned_alloc requires.
    block = std::aligned_alloc(kAlign, total);
    if (block == nullptr) throw std::bad_alloc();
  }
  char* next = static_cast<char*>(block);
  for (size_t i = 0; i < n; ++i) {
    if (TakesBlockSpace(infos[i], allocate_entry_params)) {
      bufs[i] = next;
      // Each buffer takes its rounded size, so every pointer stays kAlign-aligned: a 100-byte
      // buffer takes 128.
      next += AlignedSize(infos[i].size());
    } else {
      bufs[i] = nullptr;
    }
  }
  return block;
}

void FreeContiguous(void* block) { std::free(block); }

}  // namespace cpu_function_runtime
}  // namespace xla
