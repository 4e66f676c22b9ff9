#pragma once
// The few-row kernel compiled a second time for the tests, at the baseline
// x86-64 instruction set with SIMDe standing in for the AVX2, FMA and
// AVX-512 intrinsics (runtime/xla/few_row_gemm.cc built with
// ORVANE2_FEW_ROW_EMULATED), so that both micro-kernels run on any x86-64
// processor. The same source, the same blocking and the same order of
// operations as the kernel the library links; slower by far.

#include <atomic>
#include <cstdint>

#include "runtime/xla/few_row_gemm.h"

namespace xla {
namespace cpu {
namespace emulated {

int64_t FewRowScratchFloats();

// As xla::cpu::FewRowGemm, for either micro-kernel whatever the processor.
void FewRowGemm(FewRowIsa isa, int64_t m, int64_t n, int64_t k, const float* a, int64_t lda,
                const float* b, int64_t ldb, bool accumulate, float* c, int64_t ldc,
                float* scratch);

// The aligned loads and stores the emulated kernel made, and how many of
// them were at an address their instruction would fault on. Emulated, a
// misaligned one is counted and done unaligned, so that a test sees every
// one rather than nothing (SIMDe copies bytes) or a crash at the first.
struct AlignedAccesses {
  std::atomic<int64_t> checked{0};
  std::atomic<int64_t> misaligned{0};
};
inline AlignedAccesses aligned_accesses;

}  // namespace emulated
}  // namespace cpu
}  // namespace xla
