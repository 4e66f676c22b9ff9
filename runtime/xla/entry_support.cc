#include "runtime/xla/entry_support.h"

#define EIGEN_USE_THREADS
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unsupported/Eigen/CXX11/Tensor>

#include "runtime/xla/few_row_gemm.h"
#include "runtime/xla/gemm_kernel.h"
#include "runtime/xla/instance_runtime.h"
#include "runtime/xla/scratch.h"

namespace xla {
namespace cpu {

void FailMissingThreadPool(const char* source, int line) {
  std::fprintf(
      stderr,
      "%s:%d Failed XLA_LIGHTWEIGHT_QCHECK run_options->intra_op_thread_pool() != nullptr\n",
      source, line);
  std::fflush(stderr);
  std::abort();
}

void RunProduct(const ExecutableRunOptions& options, int64_t tiles, TileFn fn, const void* ctx) {
  const Eigen::ThreadPoolDevice& device = *options.intra_op_thread_pool();
  bool ok;
  if (InstanceRuntime* runtime = RuntimeOf(device)) {
    ok = runtime->runner.Run(device, tiles, fn, ctx);
  } else {
    // With no sets to take from, the lease makes what the plan asks.
    ok = TileRunner::RunAlone(nullptr, tiles, fn, ctx);
  }
  if (!ok && options.failure_record() != nullptr) *options.failure_record() = true;
}

bool TileProduct(const TilePlan& plan, ScratchLease& lease, bool trans_a, bool trans_b, int64_t m,
                 int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb,
                 bool accumulate, float* c, int64_t ldc) {
  const float beta = accumulate ? 1.0f : 0.0f;
  switch (plan.kernel) {
    case TileKernel::kFewRows:
      // A test kernel sees this kernel's products too, and can fail them; it
      // is handed the product first, and then this kernel computes it. (A
      // product added to C is not shown to it: only a convolution's later
      // taps add, and no few-row product of the networks is a convolution.)
      if (TestKernelInstalled() && !accumulate &&
          !Gemm(trans_a, trans_b, m, n, k, a, lda, b, ldb, 0.0f, c, ldc)) {
        return false;
      }
      FewRowGemm(ProcessKernels().few_rows, m, n, k, a, lda, b, ldb, accumulate, c, ldc,
                 lease.Get(plan.scratch_floats));
      return true;
    case TileKernel::kInnerPanel: {
      // One panel of kInnerPanelCols weight columns after another, each
      // copied once (plan.depth_block rows at a time) and read by every row
      // of the tile.
      float* const panel = lease.Get(plan.scratch_floats);
      for (int64_t p0 = 0; p0 < n; p0 += kInnerPanelCols) {
        const int64_t width = std::min(kInnerPanelCols, n - p0);
        if (!PanelGemm(m, width, k, a, lda, b + p0, ldb, beta, c + p0, ldc, plan.depth_block,
                       panel, lease.floats())) {
          return false;
        }
      }
      return true;
    }
    case TileKernel::kInner:
      break;
  }
  // Depth blocks accumulate in order, so the sum's order is fixed by the
  // shape alone. The first call always runs: with no depth at all it is the
  // one that stores the zeros. Within a depth block the rows go in calls
  // that sum every row alike.
  int64_t d = 0;
  do {
    const int64_t depth = std::min(plan.depth_block, k - d);
    // A convolution tap that meets only some of the tile's rows goes in one
    // call: the split is for whole row blocks.
    const RowSplit& split = m == plan.row_block ? plan.row_split : plan.last_row_split;
    const bool whole = split.rows[0] + split.rows[1] + split.rows[2] == m;
    int64_t r = 0;
    for (int part = 0; part < (whole ? split.count : 1); ++part) {
      const int64_t rows = whole ? split.rows[part] : m;
      const float* a_d = trans_a ? a + r + d * lda : a + r * lda + d;
      const float* b_d = trans_b ? b + d : b + d * ldb;
      if (!Gemm(trans_a, trans_b, rows, n, depth, a_d, lda, b_d, ldb, d == 0 ? beta : 1.0f,
                c + r * ldc, ldc)) {
        return false;
      }
      r += rows;
    }
    d += plan.depth_block;
  } while (d < k);
  return true;
}

}  // namespace cpu
}  // namespace xla
