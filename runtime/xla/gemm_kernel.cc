/*
 * Runs one single-threaded float product: Gemm settles empty shapes itself, then hands the rest to
 * an installed test kernel or to DefaultGemm, which picks oneDNN or Eigen from the process-wide
 * choice. PanelGemm splits the depth into blocks, copies each block of B into a contiguous panel
 * and sums the blocks through Gemm in order. PrepareKernel makes one throwaway oneDNN call so that
 * its first-call setup happens early.
 */
#include "runtime/xla/gemm_kernel.h"

#include <dnnl.h>
#include <omp.h>

#include <Eigen/Core>
#include <algorithm>
#include <atomic>
#include <cstring>

#include "runtime/xla/kernel_choice.h"

namespace xla {
namespace cpu {
namespace {

bool OneDnnGemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float* a,
                int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  // Debian's oneDNN threads with OpenMP; the pool already runs one tile per
  // thread, so each call must stay on the thread that makes it. The host's
  // own OpenMP setting on this thread is put back afterwards.
  const int saved_threads = omp_get_max_threads();
  if (saved_threads != 1) omp_set_num_threads(1);
  const dnnl_status_t status = dnnl_sgemm(trans_a ? 'T' : 'N', trans_b ? 'T' : 'N', m, n, k, 1.0f,
                                          a, lda, b, ldb, beta, c, ldc);
  if (saved_threads != 1) omp_set_num_threads(saved_threads);
  // oneDNN takes scratch memory inside the call and reports running out of
  // it as a status, not an exception.
  return status == dnnl_success;
}

bool EigenGemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float* a,
               int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using ConstView = Eigen::Map<const RowMajor, Eigen::Unaligned, Eigen::OuterStride<>>;
  using View = Eigen::Map<RowMajor, Eigen::Unaligned, Eigen::OuterStride<>>;
  // Each operand is viewed with the shape it is stored in. For example, trans_a with m = 3 and k =
  // 2 gives a 2 x 3 view, which the transpose below turns into 3 x 2.
  View out(c, m, n, Eigen::OuterStride<>(ldc));
  const ConstView a_stored(a, trans_a ? k : m, trans_a ? m : k, Eigen::OuterStride<>(lda));
  const ConstView b_stored(b, trans_b ? n : k, trans_b ? k : n, Eigen::OuterStride<>(ldb));
  // A generic lambda, so that each of the four transpose combinations is evaluated with its own
  // expression type.
  auto accumulate = [&](const auto& lhs, const auto& rhs) {
    // beta is 0 or 1 here, so any nonzero beta adds. noalias with beta 0 writes C without reading
    // it, so C may start uninitialised.
    if (beta == 0.0f) {
      out.noalias() = lhs * rhs;
    } else {
      out.noalias() += lhs * rhs;
    }
  };
  if (trans_a) {
    if (trans_b) {
      accumulate(a_stored.transpose(), b_stored.transpose());
    } else {
      accumulate(a_stored.transpose(), b_stored);
    }
  } else {
    if (trans_b) {
      accumulate(a_stored, b_stored.transpose());
    } else {
      accumulate(a_stored, b_stored);
    }
  }
  return true;
}

// Atomic, so that a test's store and the workers' loads do not race.
std::atomic<GemmFn> test_kernel{nullptr};

}  // namespace

void PrepareKernel() {
  // A function-local static is initialised once, even under concurrent calls; later calls do
  // nothing.
  static const bool prepared = [] {
    if (ProcessKernels().onednn) {
      const float a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
      float c[4];
      // Only the side effect of a first call matters here: the status and the result are
      // discarded.
      OneDnnGemm(false, false, 2, 2, 2, a, 2, b, 2, 0.0f, c, 2);
    }
    return true;
  }();
  (void)prepared;
}

void SetGemmKernelForTesting(GemmFn kernel) { test_kernel.store(kernel); }

bool TestKernelInstalled() { return test_kernel.load() != nullptr; }

bool Gemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float* a, int64_t lda,
          const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  // With m or n at zero there are no output elements, so C is not touched.
  if (m <= 0 || n <= 0) return true;
  if (k <= 0) {
    // An empty sum: the product is zero.
    if (beta == 0.0f) {
      // With beta 1 the sum adds zero, so C is left unchanged.
      for (int64_t i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0f);
    }
    return true;
  }
  // A test kernel therefore only sees products with a nonempty output and a positive depth.
  if (GemmFn kernel = test_kernel.load()) {
    return kernel(trans_a, trans_b, m, n, k, a, lda, b, ldb, beta, c, ldc);
  }
  return DefaultGemm(trans_a, trans_b, m, n, k, a, lda, b, ldb, beta, c, ldc);
}

bool PanelGemm(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b,
               int64_t ldb, float beta, float* c, int64_t ldc, int64_t depth_block,
               float* panel, int64_t panel_floats) {
  if (m <= 0 || n <= 0 || k <= 0) return Gemm(false, false, m, n, k, a, lda, b, ldb, beta, c, ldc);
  const int64_t chunk = std::min(depth_block, k);
  // These checks come before any write, so false leaves C untouched. For example, with depth_block
  // 256 and n 512, the panel must hold 131072 floats.
  if (chunk <= 0 || panel == nullptr || chunk * n > panel_floats) return false;
  for (int64_t d = 0; d < k; d += chunk) {
    // For example, with k = 600 and chunk = 256, the blocks start at d = 0, 256 and 512, with
    // depths 256, 256 and 88.
    const int64_t depth = std::min(chunk, k - d);
    for (int64_t l = 0; l < depth; ++l) {
      std::memcpy(panel + l * n, b + (d + l) * ldb, n * sizeof(float));
    }
    // A is row-major m x k, so a + d starts column d, and the panel's rows are n apart. Only the
    // first block applies the caller's beta; the later blocks add onto it.
    if (!Gemm(false, false, m, n, depth, a + d, lda, panel, n, d == 0 ? beta : 1.0f, c, ldc)) {
      return false;
    }
  }
  return true;
}

bool DefaultGemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float* a,
                 int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  if (ProcessKernels().onednn) return OneDnnGemm(trans_a, trans_b, m, n, k, a, lda, b, ldb, beta, c, ldc);
  return EigenGemm(trans_a, trans_b, m, n, k, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace cpu
}  // namespace xla
