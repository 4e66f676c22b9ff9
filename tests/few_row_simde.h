#pragma once
// The intrinsics of the emulated few-row kernel: runtime/xla/few_row_gemm.cc
// includes this in place of <immintrin.h> when the tests build it with
// ORVANE2_FEW_ROW_EMULATED. SIMDe supplies the AVX, AVX2 and AVX-512 names
// in portable code; two of them are replaced here, where SIMDe's would let
// a faulty kernel pass:
// - multiply-add: SIMDe's is a * b + c, rounded twice (the build never
//   contracts it, and without FMA there is nothing to contract it into),
//   while the kernel promises one rounding per step. Here it is std::fma
//   lane by lane, which C requires correctly rounded on any processor.
// - aligned loads and stores: SIMDe's copy bytes from any address, where the
//   real instructions fault (and where the compiler folds a load into an
//   FMA's operand, silently work). Here each one notes whether its address
//   is aligned (emulated::aligned_accesses) and then loads or stores
//   unaligned, so that a test counts every misaligned one.

#ifndef ORVANE2_FEW_ROW_EMULATED
#error "only for the emulated build of runtime/xla/few_row_gemm.cc"
#endif
// Compiled with AVX, SIMDe would hand the 256-bit names to the processor
// and the emulated kernel would need what it stands in for.
#ifdef __AVX__
#error "the emulated few-row kernel must be compiled without AVX"
#endif

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tests/few_row_emulated.h"

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>
#include <simde/x86/fma.h>

namespace xla {
namespace cpu {
namespace emulated {
namespace simd {

template <typename V>
V FusedMulAdd(V a, V b, V c) {
  constexpr size_t kLanes = sizeof(V) / sizeof(float);
  float x[kLanes], y[kLanes], z[kLanes];
  std::memcpy(x, &a, sizeof(V));
  std::memcpy(y, &b, sizeof(V));
  std::memcpy(z, &c, sizeof(V));
  for (size_t i = 0; i < kLanes; ++i) z[i] = std::fma(x[i], y[i], z[i]);
  std::memcpy(&c, z, sizeof(V));
  return c;
}

inline void NoteAligned(const void* address, std::uintptr_t alignment) {
  aligned_accesses.checked.fetch_add(1, std::memory_order_relaxed);
  if (reinterpret_cast<std::uintptr_t>(address) % alignment != 0) {
    aligned_accesses.misaligned.fetch_add(1, std::memory_order_relaxed);
  }
}

inline simde__m128 Load(const float* p) { return NoteAligned(p, 16), simde_mm_loadu_ps(p); }
inline simde__m256 Load256(const float* p) { return NoteAligned(p, 32), simde_mm256_loadu_ps(p); }
inline simde__m512 Load512(const void* p) { return NoteAligned(p, 64), simde_mm512_loadu_ps(p); }
inline void Store(float* p, simde__m128 v) { NoteAligned(p, 16), simde_mm_storeu_ps(p, v); }
inline void Store256(float* p, simde__m256 v) { NoteAligned(p, 32), simde_mm256_storeu_ps(p, v); }
inline void Store512(void* p, simde__m512 v) { NoteAligned(p, 64), simde_mm512_storeu_ps(p, v); }

}  // namespace simd
}  // namespace emulated
}  // namespace cpu
}  // namespace xla

#undef _mm_fmadd_ps
#undef _mm256_fmadd_ps
#undef _mm512_fmadd_ps
#define _mm_fmadd_ps(a, b, c) ::xla::cpu::emulated::simd::FusedMulAdd<simde__m128>(a, b, c)
#define _mm256_fmadd_ps(a, b, c) ::xla::cpu::emulated::simd::FusedMulAdd<simde__m256>(a, b, c)
#define _mm512_fmadd_ps(a, b, c) ::xla::cpu::emulated::simd::FusedMulAdd<simde__m512>(a, b, c)

// SSE is native at the baseline, so the 128-bit names are the compiler's own
// functions, not SIMDe's macros; the macros below hide them all the same.
#undef _mm_load_ps
#undef _mm_store_ps
#undef _mm_stream_ps
#undef _mm256_load_ps
#undef _mm256_store_ps
#undef _mm256_stream_ps
#undef _mm512_load_ps
#undef _mm512_store_ps
#define _mm_load_ps(p) ::xla::cpu::emulated::simd::Load(p)
#define _mm_store_ps(p, v) ::xla::cpu::emulated::simd::Store(p, v)
#define _mm_stream_ps(p, v) ::xla::cpu::emulated::simd::Store(p, v)
#define _mm256_load_ps(p) ::xla::cpu::emulated::simd::Load256(p)
#define _mm256_store_ps(p, v) ::xla::cpu::emulated::simd::Store256(p, v)
#define _mm256_stream_ps(p, v) ::xla::cpu::emulated::simd::Store256(p, v)
#define _mm512_load_ps(p) ::xla::cpu::emulated::simd::Load512(p)
#define _mm512_store_ps(p, v) ::xla::cpu::emulated::simd::Store512(p, v)
