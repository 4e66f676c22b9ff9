#pragma once
// The few-row product: C (m x n) = A (m x k) * B (k x n), all row-major,
// for products of few rows (FFNN's 50 frames) against wide weight matrices
// read in place from the parameter block.
//
// oneDNN reads such weights in place, and a narrow panel of rows 8 KB apart
// falls into a handful of cache sets: on an AMD EPYC (Zen 3, 512 KB 8-way
// L2) it ran FFNN at 0.35-0.41 of the FMA limit whatever the arrangement.
// Here every weight panel is copied into a contiguous block while the
// previous one is being multiplied, and register-blocked micro-kernels read
// only contiguous memory.
//
// Every output element is one chain of fused multiply-adds over l = 0, 1,
// ..., k - 1 in order, starting from zero (or from C, when accumulating).
// Its value therefore depends on neither the row it sits in, the tile, the
// block sizes, the thread count nor the instruction set: the AVX2 and
// AVX-512 kernels give the same bits, and so does std::fma in that order.

#include <cstdint>

#include "runtime/xla/kernel_choice.h"

namespace xla {
namespace cpu {

// Floats of scratch one call needs: packed rows of A and two weight panels.
// Valid for every m < kFewRowLimit.
constexpr int64_t kFewRowLimit = 100;
int64_t FewRowScratchFloats();

// C = A * B (or C += A * B with `accumulate`), m < kFewRowLimit, on the
// calling thread. `scratch` holds FewRowScratchFloats() floats, 64-byte
// aligned. `isa` must not be kNone and must be one the processor has.
void FewRowGemm(FewRowIsa isa, int64_t m, int64_t n, int64_t k, const float* a, int64_t lda,
                const float* b, int64_t ldb, bool accumulate, float* c, int64_t ldc,
                float* scratch);

}  // namespace cpu
}  // namespace xla
