#pragma once
// The single-threaded matrix kernel under both runtime entries: oneDNN's
// sgemm, or Eigen's own when the environment asks for it (ProcessKernels).

#include <cstdint>

namespace xla {
namespace cpu {

// C (m x n, row-major, leading dimension ldc) = op(A) * op(B) + beta * C,
// with op(A) m x k and op(B) k x n; A stored m x k (or k x m when
// trans_a), B stored k x n (or n x k when trans_b), both row-major. Runs on
// the calling thread only. beta is 0 or 1. False when the kernel refused or
// failed the call (C is then unspecified); it may also throw, e.g.
// std::bad_alloc from Eigen's kernel.
bool Gemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float* a, int64_t lda,
          const float* b, int64_t ldb, float beta, float* c, int64_t ldc);

// Makes the kernel ready for its first product, once per process: oneDNN
// generates its code and reads the processor on its first call, which took
// 13-25 ms here and would otherwise land on a host's first request.
void PrepareKernel();

// Gemm with neither operand transposed, B read from a contiguous copy of
// itself made in `panel` (`panel_floats` long), `depth_block` rows of B at a
// time, summed in order: the sum's order depends on the shape alone. False,
// having computed nothing, when a block does not fit the panel.
bool PanelGemm(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b,
               int64_t ldb, float beta, float* c, int64_t ldc, int64_t depth_block,
               float* panel, int64_t panel_floats);

// The kernel the environment chose, bypassing any test kernel: a test
// kernel forwards to it for the calls it does not meddle with.
bool DefaultGemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float* a,
                 int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc);

// Replaces the single-threaded kernel (tests count allocations, or make calls
// fail, with a kernel of their own); null restores the default choice.
using GemmFn = bool (*)(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float* a,
                        int64_t lda, const float* b, int64_t ldb, float beta, float* c,
                        int64_t ldc);
void SetGemmKernelForTesting(GemmFn kernel);
// True while a test kernel is installed: the kernels that do not go through
// Gemm (the few-row kernel) then also hand each product to Gemm first, so
// that the test kernel sees, and can fail, every product.
bool TestKernelInstalled();

}  // namespace cpu
}  // namespace xla
