#include "runtime/xla/runtime_matmul.h"

#include "runtime/xla/entry_support.h"
#include "runtime/xla/executable_run_options.h"
#include "runtime/xla/tile_plan.h"

namespace {

using xla::cpu::TilePlan;

// The product read row-major: out^T (n x m) = op(rhs)^T (n x k) * op(lhs)^T
// (k x m). The plan is made once per call; a tile only turns it into
// pointers.
struct MatMulJob {
  TilePlan plan;
  float* out;
  const float* a;  // rhs
  const float* b;  // lhs
  int64_t m, k;
  bool trans_a, trans_b;
  int64_t lda, ldb;

  static bool RunTile(const void* ctx, int64_t tile, xla::cpu::ScratchLease& scratch) {
    const MatMulJob& job = *static_cast<const MatMulJob*>(ctx);
    const TilePlan::Tile t = job.plan.At(tile);
    const float* a = job.trans_a ? job.a + t.row : job.a + t.row * job.lda;
    const float* b = job.trans_b ? job.b + t.col * job.ldb : job.b + t.col;
    return xla::cpu::TileProduct(job.plan, scratch, job.trans_a, job.trans_b, t.rows, t.cols,
                                 job.k, a, job.lda, b, job.ldb, false,
                                 job.out + t.row * job.m + t.col, job.m);
  }
};

}  // namespace

extern "C" void __xla_cpu_runtime_EigenMatMulF32(const void* run_options_ptr, float* out,
                                                 float* lhs, float* rhs, int64_t m, int64_t n,
                                                 int64_t k, int32_t transpose_lhs,
                                                 int32_t transpose_rhs) {
  const auto* run_options = static_cast<const xla::ExecutableRunOptions*>(run_options_ptr);
  if (run_options->intra_op_thread_pool() == nullptr) {
    // The path and line are the failed check's own text, as hosts know it
    // from the original runtime; they do not name this file.
    xla::cpu::FailMissingThreadPool("tensorflow/compiler/xla/service/cpu/runtime_matmul.cc", 70);
  }
  bool* failed = run_options->failure_record();
  // After a failed product the run's result is discarded anyway.
  if (m <= 0 || n <= 0 || (failed != nullptr && *failed)) return;
  MatMulJob job;
  job.out = out;
  job.a = rhs;
  job.b = lhs;
  job.m = m;
  job.k = k;
  // rhs is k x n column-major, i.e. n x k row-major (or, transposed, k x n).
  job.trans_a = transpose_rhs != 0;
  job.lda = job.trans_a ? n : k;
  // lhs is m x k column-major, i.e. k x m row-major (or, transposed, m x k).
  job.trans_b = transpose_lhs != 0;
  job.ldb = job.trans_b ? k : m;
  xla::cpu::ProductShape shape;
  shape.rows = n;
  shape.cols = m;
  shape.depth = k;
  shape.weight_cols = job.trans_b ? k : m;
  shape.transposed = job.trans_a || job.trans_b;
  job.plan = xla::cpu::PlanProduct(shape, xla::cpu::ProcessKernels());
  xla::cpu::RunProduct(*run_options, job.plan.tiles(), &MatMulJob::RunTile, &job);
}
