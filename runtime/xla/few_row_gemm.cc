#include "runtime/xla/few_row_gemm.h"

#include <algorithm>
#include <cstring>

// ORVANE2_FEW_ROW_EMULATED is set only where the tests compile this file a
// second time, into xla::cpu::emulated, to run every micro-kernel on any
// x86-64 processor: the intrinsics then come from SIMDe (with fused
// multiply-adds and checked aligned accesses, see the header), and no
// function asks for an instruction set the processor may lack.
#ifdef ORVANE2_FEW_ROW_EMULATED
#include "tests/few_row_simde.h"
#define ORVANE2_FEW_ROW_TARGET(isa)
#else
#include <immintrin.h>
#define ORVANE2_FEW_ROW_TARGET(isa) __attribute__((target(isa)))
#endif

namespace xla {
namespace cpu {
#ifdef ORVANE2_FEW_ROW_EMULATED
namespace emulated {
#endif
namespace {

// Block sizes, chosen for the smaller of the two cache geometries this runs
// on (AMD EPYC: 32 KB L1, 512 KB 8-way L2 per core; Intel Xeon: 48 KB L1,
// 2 MB L2):
// - kFewRowLimit x kDepth of packed A (100 x 256 floats, 100 KB at most,
//   51 KB for FFNN's 50 rows) and two kDepth x kFewRowPanelCols weight
//   panels (64 KB each) stay in L2 together with a tile's outputs (50 x 128
//   floats, 25 KB): under 260 KB of 512.
// - One strip of a panel, kDepth x 16 floats (16 KB, or 32 KB on AVX-512),
//   stays in L1 while every row block of A passes over it.
constexpr int64_t kMicroRows = 5;        // 50 frames = 10 blocks, no tail
constexpr int64_t kDepth = 256;          // depth of one packed block
constexpr int64_t kFewRowPanelCols = 64;  // columns of one copied weight panel
constexpr int64_t kMaxRowBlocks = (kFewRowLimit + kMicroRows - 1) / kMicroRows;
constexpr int64_t kPackedAFloats = kMaxRowBlocks * kMicroRows * kDepth;
constexpr int64_t kFewRowPanelFloats = kDepth * kFewRowPanelCols;

// The next panel is copied in slices between micro-kernel calls, so that
// its cache misses overlap the arithmetic; the copy prefetches the row
// kPrefetchRows ahead of the one it copies. FFNN's weight rows lie 8 KB
// apart, so they share a few cache sets: prefetching much further ahead
// only evicts rows before they are copied (16 and 4 rows measured level
// with 8 on a Zen 3, within its noise).
constexpr int64_t kPrefetchRows = 8;

// ------------------------------------------------------------ micro-kernels
// C (kMicroRows x Cols, ldc) = (or +=) A block (kMicroRows rows of `depth`,
// kDepth apart) * B strip (depth x Cols, packed). Each accumulator is one
// FMA chain over the depth, in order.

ORVANE2_FEW_ROW_TARGET("avx2,fma")
void MicroAvx2(int64_t depth, const float* a, const float* b, float* c, int64_t ldc, bool load_c) {
  __m256 c0a, c0b, c1a, c1b, c2a, c2b, c3a, c3b, c4a, c4b;
  if (load_c) {
    c0a = _mm256_loadu_ps(c + 0 * ldc), c0b = _mm256_loadu_ps(c + 0 * ldc + 8);
    c1a = _mm256_loadu_ps(c + 1 * ldc), c1b = _mm256_loadu_ps(c + 1 * ldc + 8);
    c2a = _mm256_loadu_ps(c + 2 * ldc), c2b = _mm256_loadu_ps(c + 2 * ldc + 8);
    c3a = _mm256_loadu_ps(c + 3 * ldc), c3b = _mm256_loadu_ps(c + 3 * ldc + 8);
    c4a = _mm256_loadu_ps(c + 4 * ldc), c4b = _mm256_loadu_ps(c + 4 * ldc + 8);
  } else {
    c0a = c0b = c1a = c1b = c2a = c2b = c3a = c3b = c4a = c4b = _mm256_setzero_ps();
  }
#pragma GCC unroll 4
  for (int64_t l = 0; l < depth; ++l) {
    const __m256 ba = _mm256_load_ps(b), bb = _mm256_load_ps(b + 8);
    __m256 x = _mm256_broadcast_ss(a + 0 * kDepth);
    c0a = _mm256_fmadd_ps(x, ba, c0a), c0b = _mm256_fmadd_ps(x, bb, c0b);
    x = _mm256_broadcast_ss(a + 1 * kDepth);
    c1a = _mm256_fmadd_ps(x, ba, c1a), c1b = _mm256_fmadd_ps(x, bb, c1b);
    x = _mm256_broadcast_ss(a + 2 * kDepth);
    c2a = _mm256_fmadd_ps(x, ba, c2a), c2b = _mm256_fmadd_ps(x, bb, c2b);
    x = _mm256_broadcast_ss(a + 3 * kDepth);
    c3a = _mm256_fmadd_ps(x, ba, c3a), c3b = _mm256_fmadd_ps(x, bb, c3b);
    x = _mm256_broadcast_ss(a + 4 * kDepth);
    c4a = _mm256_fmadd_ps(x, ba, c4a), c4b = _mm256_fmadd_ps(x, bb, c4b);
    a += 1;
    b += 16;
  }
  _mm256_storeu_ps(c + 0 * ldc, c0a), _mm256_storeu_ps(c + 0 * ldc + 8, c0b);
  _mm256_storeu_ps(c + 1 * ldc, c1a), _mm256_storeu_ps(c + 1 * ldc + 8, c1b);
  _mm256_storeu_ps(c + 2 * ldc, c2a), _mm256_storeu_ps(c + 2 * ldc + 8, c2b);
  _mm256_storeu_ps(c + 3 * ldc, c3a), _mm256_storeu_ps(c + 3 * ldc + 8, c3b);
  _mm256_storeu_ps(c + 4 * ldc, c4a), _mm256_storeu_ps(c + 4 * ldc + 8, c4b);
}

ORVANE2_FEW_ROW_TARGET("avx512f")
void MicroAvx512(int64_t depth, const float* a, const float* b, float* c, int64_t ldc,
                 bool load_c) {
  __m512 c0a, c0b, c1a, c1b, c2a, c2b, c3a, c3b, c4a, c4b;
  if (load_c) {
    c0a = _mm512_loadu_ps(c + 0 * ldc), c0b = _mm512_loadu_ps(c + 0 * ldc + 16);
    c1a = _mm512_loadu_ps(c + 1 * ldc), c1b = _mm512_loadu_ps(c + 1 * ldc + 16);
    c2a = _mm512_loadu_ps(c + 2 * ldc), c2b = _mm512_loadu_ps(c + 2 * ldc + 16);
    c3a = _mm512_loadu_ps(c + 3 * ldc), c3b = _mm512_loadu_ps(c + 3 * ldc + 16);
    c4a = _mm512_loadu_ps(c + 4 * ldc), c4b = _mm512_loadu_ps(c + 4 * ldc + 16);
  } else {
    c0a = c0b = c1a = c1b = c2a = c2b = c3a = c3b = c4a = c4b = _mm512_setzero_ps();
  }
#pragma GCC unroll 4
  for (int64_t l = 0; l < depth; ++l) {
    const __m512 ba = _mm512_load_ps(b), bb = _mm512_load_ps(b + 16);
    __m512 x = _mm512_set1_ps(a[0 * kDepth]);
    c0a = _mm512_fmadd_ps(x, ba, c0a), c0b = _mm512_fmadd_ps(x, bb, c0b);
    x = _mm512_set1_ps(a[1 * kDepth]);
    c1a = _mm512_fmadd_ps(x, ba, c1a), c1b = _mm512_fmadd_ps(x, bb, c1b);
    x = _mm512_set1_ps(a[2 * kDepth]);
    c2a = _mm512_fmadd_ps(x, ba, c2a), c2b = _mm512_fmadd_ps(x, bb, c2b);
    x = _mm512_set1_ps(a[3 * kDepth]);
    c3a = _mm512_fmadd_ps(x, ba, c3a), c3b = _mm512_fmadd_ps(x, bb, c3b);
    x = _mm512_set1_ps(a[4 * kDepth]);
    c4a = _mm512_fmadd_ps(x, ba, c4a), c4b = _mm512_fmadd_ps(x, bb, c4b);
    a += 1;
    b += 32;
  }
  _mm512_storeu_ps(c + 0 * ldc, c0a), _mm512_storeu_ps(c + 0 * ldc + 16, c0b);
  _mm512_storeu_ps(c + 1 * ldc, c1a), _mm512_storeu_ps(c + 1 * ldc + 16, c1b);
  _mm512_storeu_ps(c + 2 * ldc, c2a), _mm512_storeu_ps(c + 2 * ldc + 16, c2b);
  _mm512_storeu_ps(c + 3 * ldc, c3a), _mm512_storeu_ps(c + 3 * ldc + 16, c3b);
  _mm512_storeu_ps(c + 4 * ldc, c4a), _mm512_storeu_ps(c + 4 * ldc + 16, c4b);
}

using MicroKernel = void (*)(int64_t, const float*, const float*, float*, int64_t, bool);

// A block at the edge of C, h < kMicroRows rows or w < strip columns, goes
// through a full-sized copy. The micro-kernel adds to all of it, so the
// lanes C does not fill are zeroed rather than left as the stack's
// leftovers (a signalling NaN raises FE_INVALID, a denormal can take a slow
// path), though their results are dropped. Out of line: no FFNN block is at
// an edge, and the loop that calls the micro-kernel stays as it was.
__attribute__((noinline)) void EdgeBlock(MicroKernel micro, int64_t depth, const float* a_block,
                                         const float* b_strip, float* c_block, int64_t ldc,
                                         int64_t h, int64_t w, int64_t strip, bool load_c) {
  alignas(64) float edge[kMicroRows * 32];
  if (load_c) {
    std::memset(edge, 0, kMicroRows * strip * sizeof(float));
    for (int64_t r = 0; r < h; ++r) std::memcpy(edge + r * strip, c_block + r * ldc, w * 4);
  }
  micro(depth, a_block, b_strip, edge, strip, load_c);
  for (int64_t r = 0; r < h; ++r) std::memcpy(c_block + r * ldc, edge + r * strip, w * 4);
}

// ------------------------------------------------------------ packing

// A's columns [0, depth) as blocks of kMicroRows rows, each row kDepth
// floats from the next: contiguous rows keep the broadcasts out of each
// other's cache sets, which A's own rows (8 KB apart in FFNN) are not. Rows
// past m are zeros (their results are dropped).
void PackA(int64_t m, int64_t depth, const float* a, int64_t lda, float* packed) {
  const int64_t rows = (m + kMicroRows - 1) / kMicroRows * kMicroRows;
  for (int64_t row = 0; row < rows; ++row) {
    float* out = packed + row * kDepth;
    if (row < m) {
      std::memcpy(out, a + row * lda, depth * sizeof(float));
    } else {
      std::memset(out, 0, depth * sizeof(float));
    }
  }
}

// Copies a depth x cols block of B (rows ldb apart) into strips of `strip`
// columns, each depth x strip and contiguous, a slice of rows at a time.
// Columns past `cols` in the last strip are zeros.
class PanelCopy {
 public:
  PanelCopy() = default;
  PanelCopy(const float* b, int64_t ldb, int64_t depth, int64_t cols, int64_t strip, float* dst)
      : b_(b), ldb_(ldb), depth_(depth), cols_(cols), strip_(strip), dst_(dst) {}

  // Copies the next `rows` rows (fewer at the end), prefetching those that
  // follow them.
  void Rows(int64_t rows) {
    const int64_t end = std::min(depth_, next_ + rows);
    for (int64_t l = next_; l < end; ++l) {
      if (l + kPrefetchRows < depth_) {
        const char* ahead = reinterpret_cast<const char*>(b_ + (l + kPrefetchRows) * ldb_);
        for (int64_t byte = 0; byte < cols_ * 4; byte += 64) {
          _mm_prefetch(ahead + byte, _MM_HINT_T0);
        }
      }
      const float* in = b_ + l * ldb_;
      float* out = dst_ + l * strip_;
      const int64_t full = cols_ / strip_;
      for (int64_t s = 0; s < full; ++s, in += strip_, out += depth_ * strip_) {
        for (int64_t j = 0; j < strip_; j += 4) _mm_store_ps(out + j, _mm_loadu_ps(in + j));
      }
      const int64_t w = cols_ - full * strip_;
      if (w > 0) {
        for (int64_t j = 0; j < w; ++j) out[j] = in[j];
        for (int64_t j = w; j < strip_; ++j) out[j] = 0.0f;
      }
    }
    next_ = end;
  }

  void Start() {
    for (int64_t l = 0; l < std::min(depth_, kPrefetchRows); ++l) {
      const char* row = reinterpret_cast<const char*>(b_ + l * ldb_);
      for (int64_t byte = 0; byte < cols_ * 4; byte += 64) _mm_prefetch(row + byte, _MM_HINT_T0);
    }
  }

 private:
  const float* b_ = nullptr;
  int64_t ldb_ = 0, depth_ = 0, cols_ = 0, strip_ = 16;
  float* dst_ = nullptr;
  int64_t next_ = 0;
};

}  // namespace

int64_t FewRowScratchFloats() { return kPackedAFloats + 2 * kFewRowPanelFloats; }

void FewRowGemm(FewRowIsa isa, int64_t m, int64_t n, int64_t k, const float* a, int64_t lda,
                const float* b, int64_t ldb, bool accumulate, float* c, int64_t ldc,
                float* scratch) {
  if (m <= 0 || n <= 0) return;
  if (k <= 0) {
    if (!accumulate) {
      for (int64_t i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0f);
    }
    return;
  }
  const MicroKernel micro = isa == FewRowIsa::kAvx512 ? &MicroAvx512 : &MicroAvx2;
  const int64_t strip = isa == FewRowIsa::kAvx512 ? 32 : 16;
  float* packed_a = scratch;
  float* panels[2] = {scratch + kPackedAFloats, scratch + kPackedAFloats + kFewRowPanelFloats};
  const int64_t row_blocks = (m + kMicroRows - 1) / kMicroRows;
  const int64_t col_panels = (n + kFewRowPanelCols - 1) / kFewRowPanelCols;
  const int64_t depth_blocks = (k + kDepth - 1) / kDepth;
  const int64_t count = depth_blocks * col_panels;

  // Panel i covers depth block i / col_panels and column panel i % col_panels.
  auto panel_copy = [&](int64_t i) {
    const int64_t d0 = i / col_panels * kDepth, n0 = i % col_panels * kFewRowPanelCols;
    return PanelCopy(b + d0 * ldb + n0, ldb, std::min(kDepth, k - d0),
                     std::min(kFewRowPanelCols, n - n0), strip, panels[i & 1]);
  };
  PanelCopy first = panel_copy(0);
  first.Start();
  first.Rows(kDepth);

  for (int64_t i = 0; i < count; ++i) {
    const int64_t d0 = i / col_panels * kDepth, n0 = i % col_panels * kFewRowPanelCols;
    const int64_t depth = std::min(kDepth, k - d0), cols = std::min(kFewRowPanelCols, n - n0);
    if (n0 == 0) PackA(m, depth, a + d0, lda, packed_a);
    const bool load_c = accumulate || d0 > 0;
    const float* panel = panels[i & 1];

    PanelCopy next;
    int64_t slice = 0;
    const int64_t strips = (cols + strip - 1) / strip;
    if (i + 1 < count) {
      next = panel_copy(i + 1);
      next.Start();
      const int64_t calls = strips * row_blocks;
      slice = (kDepth + calls - 1) / calls;
    }
    for (int64_t s = 0; s < strips; ++s) {
      const float* b_strip = panel + s * depth * strip;
      const int64_t w = std::min(strip, cols - s * strip);
      for (int64_t rb = 0; rb < row_blocks; ++rb) {
        const float* a_block = packed_a + rb * kMicroRows * kDepth;
        float* c_block = c + rb * kMicroRows * ldc + n0 + s * strip;
        const int64_t h = std::min(kMicroRows, m - rb * kMicroRows);
        if (h == kMicroRows && w == strip) {
          micro(depth, a_block, b_strip, c_block, ldc, load_c);
        } else {
          EdgeBlock(micro, depth, a_block, b_strip, c_block, ldc, h, w, strip, load_c);
        }
        if (slice > 0) next.Rows(slice);
      }
    }
    if (i + 1 < count) next.Rows(kDepth);
  }
}

#ifdef ORVANE2_FEW_ROW_EMULATED
}  // namespace emulated
#endif
}  // namespace cpu
}  // namespace xla
