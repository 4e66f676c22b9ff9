#pragma once
// What the two runtime entries share: the failed check for a missing pool,
// running a product's tiles on the instance behind the run options, and one
// kernel step of a tile as its plan says.

#include <cstdint>

#include "runtime/xla/executable_run_options.h"
#include "runtime/xla/scratch.h"
#include "runtime/xla/tile_plan.h"
#include "runtime/xla/tile_runner.h"

namespace xla {
namespace cpu {

// Prints the runtime's failed-check line for a missing thread pool and
// aborts. The source path and line that callers pass are the text the
// original runtime prints, which hosts may match: they name no file here.
[[noreturn]] void FailMissingThreadPool(const char* source, int line);

// Runs fn for every tile < tiles on the run options' device, through the
// runtime of the instance whose pool it wraps; sets the run's failure record
// when a tile failed. A device over a pool of another kind has no instance
// runtime: the calling thread then runs every tile, with scratch made for
// the call.
void RunProduct(const ExecutableRunOptions& options, int64_t tiles, TileFn fn, const void* ctx);

// C (m x n, ldc) = op(A) (m x k) * op(B) (k x n), or C += with `accumulate`,
// all row-major, A stored m x k (k x m when trans_a), B stored k x n (n x k
// when trans_b): one kernel step of a tile of `plan`, on the calling thread,
// with the participant's scratch, taken only when the plan copies. False when
// the inner kernel failed; may throw std::bad_alloc.
bool TileProduct(const TilePlan& plan, ScratchLease& scratch, bool trans_a, bool trans_b, int64_t m,
                 int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb,
                 bool accumulate, float* c, int64_t ldc);

}  // namespace cpu
}  // namespace xla
