#include "runtime/xla/runtime_matmul.h"

#define EIGEN_USE_THREADS
#include <algorithm>
#include <unsupported/Eigen/CXX11/Tensor>

#include "runtime/xla/executable_run_options.h"
#include "runtime/xla/gemm_kernel.h"
#include "runtime/xla/scratch.h"
#include "runtime/xla/tile_plan.h"
#include "runtime/xla/tile_runner.h"

namespace {

using xla::cpu::TilePlan;

// The product read row-major: out^T (n x m) = op(rhs)^T (n x k) * op(lhs)^T (k x m).
struct MatMulJob {
  TilePlan plan;
  float* out;
  const float* a;  // rhs
  const float* b;  // lhs
  int64_t m, k;
  int64_t depth_block;
  bool trans_a, trans_b;
  int64_t lda, ldb;
  bool pack_panels;

  static bool RunTile(const void* ctx, int64_t tile) {
    const MatMulJob& job = *static_cast<const MatMulJob*>(ctx);
    const TilePlan::Tile t = job.plan.At(tile);
    const float* a = job.trans_a ? job.a + t.row : job.a + t.row * job.lda;
    const float* b = job.trans_b ? job.b + t.col * job.ldb : job.b + t.col;
    float* c = job.out + t.row * job.m + t.col;
    if (job.pack_panels && xla::cpu::PacksWeightPanel(job.m, t.cols)) {
      // One panel of kPanelCols weight columns after another, each copied
      // once and read by every row of the tile.
      xla::cpu::ScratchBlock scratch;
      for (int64_t p0 = 0; p0 < t.cols; p0 += xla::cpu::kPanelCols) {
        const int64_t width = std::min(xla::cpu::kPanelCols, t.cols - p0);
        if (!xla::cpu::PanelGemm(t.rows, width, job.k, a, job.lda, b + p0, job.ldb, 0.0f, c + p0,
                                 job.m, scratch.data())) {
          return false;
        }
      }
      return true;
    }
    // Depth blocks accumulate in order, so the sum's order is fixed by the
    // shape alone. The first call always runs: with no depth at all it is
    // the one that stores the zeros. Within a depth block the rows go in
    // calls that sum every row alike.
    const xla::cpu::RowSplit split = xla::cpu::SplitRows(t.rows);
    int64_t d = 0;
    do {
      const int64_t depth = std::min(job.depth_block, job.k - d);
      int64_t r = 0;
      for (int part = 0; part < split.count; ++part) {
        const float* a_d = job.trans_a ? a + r + d * job.lda : a + r * job.lda + d;
        const float* b_d = job.trans_b ? b + d : b + d * job.ldb;
        if (!xla::cpu::Gemm(job.trans_a, job.trans_b, split.rows[part], t.cols, depth, a_d, job.lda,
                            b_d, job.ldb, d == 0 ? 0.0f : 1.0f, c + r * job.m, job.m)) {
          return false;
        }
        r += split.rows[part];
      }
      d += job.depth_block;
    } while (d < job.k);
    return true;
  }
};

}  // namespace

extern "C" void __xla_cpu_runtime_EigenMatMulF32(const void* run_options_ptr, float* out,
                                                 float* lhs, float* rhs, int64_t m, int64_t n,
                                                 int64_t k, int32_t transpose_lhs,
                                                 int32_t transpose_rhs) {
  const auto* run_options = static_cast<const xla::ExecutableRunOptions*>(run_options_ptr);
  if (run_options->intra_op_thread_pool() == nullptr) {
    xla::cpu::FailMissingThreadPool("tensorflow/compiler/xla/service/cpu/runtime_matmul.cc", 70);
  }
  bool* failed = run_options->failure_record();
  // After a failed product the run's result is discarded anyway.
  if (m <= 0 || n <= 0 || (failed != nullptr && *failed)) return;
  MatMulJob job;
  job.plan = xla::cpu::PlanTiles(n, m, k, k);
  job.out = out;
  job.a = rhs;
  job.b = lhs;
  job.m = m;
  job.k = k;
  job.depth_block = xla::cpu::DepthBlock(n, k);
  // rhs is k x n column-major, i.e. n x k row-major (or, transposed, k x n).
  job.trans_a = transpose_rhs != 0;
  job.lda = job.trans_a ? n : k;
  // lhs is m x k column-major, i.e. k x m row-major (or, transposed, m x k).
  job.trans_b = transpose_lhs != 0;
  job.ldb = job.trans_b ? k : m;
  // Tiles of kFewRows rows or more are one call deep (DepthBlock) and one
  // call tall (SplitRows), and reuse a packed panel enough to pay for it.
  job.pack_panels = xla::cpu::PackWeightPanels() && !job.trans_a && !job.trans_b &&
                    job.plan.row_block >= xla::cpu::kFewRows;
  if (!xla::cpu::RunTiles(*run_options->intra_op_thread_pool(), job.plan.tiles(),
                          &MatMulJob::RunTile, &job) &&
      failed != nullptr) {
    *failed = true;
  }
}
