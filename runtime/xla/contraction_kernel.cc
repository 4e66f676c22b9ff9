#include "runtime/xla/contraction_kernel.h"

#define EIGEN_USE_THREADS
#include <absl/base/call_once.h>
#include <dnnl.h>
#include <omp.h>

#include <Eigen/Core>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unsupported/Eigen/CXX11/Tensor>
#include <unsupported/Eigen/CXX11/ThreadPool>

namespace xla {
namespace cpu {
namespace {

absl::once_flag kernel_choice_once;
bool use_onednn = true;

void ReadKernelChoice() {
  const char* value = std::getenv("TENSORFLOW_USE_CUSTOM_CONTRACTION_KERNEL");
  use_onednn = !(value != nullptr && (std::strcmp(value, "false") == 0 || std::strcmp(value, "0") == 0));
}

void OneDnnGemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float* a,
                int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  // Debian's oneDNN threads with OpenMP; the pool already runs one tile per
  // thread, so each call must stay on the thread that makes it. The host's
  // own OpenMP setting on this thread is put back afterwards.
  const int saved_threads = omp_get_max_threads();
  if (saved_threads != 1) omp_set_num_threads(1);
  dnnl_sgemm(trans_a ? 'T' : 'N', trans_b ? 'T' : 'N', m, n, k, 1.0f, a, lda, b, ldb, beta, c, ldc);
  if (saved_threads != 1) omp_set_num_threads(saved_threads);
}

void EigenGemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float* a,
               int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using ConstView = Eigen::Map<const RowMajor, Eigen::Unaligned, Eigen::OuterStride<>>;
  using View = Eigen::Map<RowMajor, Eigen::Unaligned, Eigen::OuterStride<>>;
  View out(c, m, n, Eigen::OuterStride<>(ldc));
  const ConstView a_stored(a, trans_a ? k : m, trans_a ? m : k, Eigen::OuterStride<>(lda));
  const ConstView b_stored(b, trans_b ? n : k, trans_b ? k : n, Eigen::OuterStride<>(ldb));
  auto accumulate = [&](const auto& lhs, const auto& rhs) {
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
}

std::atomic<GemmFn> test_kernel{nullptr};

// Shared by the calling thread and the helpers it schedules.
struct TileRun {
  TileFn fn;
  const void* ctx;
  int64_t tiles;
  std::atomic<int64_t> next{0};
  Eigen::Barrier* done;

  void Work() {
    for (int64_t t = next.fetch_add(1, std::memory_order_relaxed); t < tiles;
         t = next.fetch_add(1, std::memory_order_relaxed)) {
      fn(ctx, t);
    }
  }
};

int64_t RoundUp(int64_t v, int64_t multiple) { return (v + multiple - 1) / multiple * multiple; }

}  // namespace

bool UseOneDnnKernel() {
  absl::call_once(kernel_choice_once, ReadKernelChoice);
  return use_onednn;
}

void SetGemmKernelForTesting(GemmFn kernel) { test_kernel.store(kernel); }

void Gemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float* a, int64_t lda,
          const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  if (m <= 0 || n <= 0) return;
  if (k <= 0) {
    // An empty sum: the product is zero.
    if (beta == 0.0f) {
      for (int64_t i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0f);
    }
    return;
  }
  if (GemmFn kernel = test_kernel.load()) {
    kernel(trans_a, trans_b, m, n, k, a, lda, b, ldb, beta, c, ldc);
  } else if (UseOneDnnKernel()) {
    OneDnnGemm(trans_a, trans_b, m, n, k, a, lda, b, ldb, beta, c, ldc);
  } else {
    EigenGemm(trans_a, trans_b, m, n, k, a, lda, b, ldb, beta, c, ldc);
  }
}

TilePlan PlanTiles(int64_t rows, int64_t cols, int64_t macs_per_element, int64_t depth) {
  // Tiles are halved until there are enough for every core, but never below
  // the sizes at which the inner kernel loses its pace: a deep product
  // (depth is the inner dimension of each kernel call) needs a couple of
  // hundred rows per call to amortise packing its panels, a shallow one does
  // not; narrow column blocks cost on either. Columns are split first so each
  // thread streams its own slice of the weights.
  constexpr int64_t kTileMacs = int64_t{1} << 22;  // ~60 us on one core
  constexpr int64_t kMaxTiles = 16;
  constexpr int64_t kWideCols = 256, kMinCols = 128;
  const int64_t min_rows = depth >= 512 ? 200 : 32;
  TilePlan plan{rows, cols, std::max<int64_t>(rows, 1), std::max<int64_t>(cols, 1)};
  const int64_t macs = rows * cols * std::max<int64_t>(macs_per_element, 1);
  const int64_t wanted = std::clamp<int64_t>(macs / kTileMacs, 1, kMaxTiles);
  auto half = [](int64_t block, int64_t multiple) { return RoundUp((block + 1) / 2, multiple); };
  while (plan.tiles() < wanted) {
    if (half(plan.col_block, 16) >= kWideCols) {
      plan.col_block = half(plan.col_block, 16);
    } else if (half(plan.row_block, 8) >= min_rows) {
      plan.row_block = half(plan.row_block, 8);
    } else if (half(plan.col_block, 16) >= kMinCols) {
      plan.col_block = half(plan.col_block, 16);
    } else {
      break;
    }
  }
  return plan;
}

void RunTiles(const Eigen::ThreadPoolDevice& device, int64_t tiles, TileFn fn, const void* ctx) {
  const int64_t threads = std::min<int64_t>(device.numThreads(), tiles);
  if (threads <= 1) {
    for (int64_t t = 0; t < tiles; ++t) fn(ctx, t);
    return;
  }
  // The calling thread is one of the `threads` workers; the others come from
  // the pool. The task captures one pointer so scheduling it allocates nothing.
  Eigen::Barrier done(static_cast<unsigned int>(threads - 1));
  TileRun run;
  run.fn = fn;
  run.ctx = ctx;
  run.tiles = tiles;
  run.done = &done;
  TileRun* shared = &run;
  for (int64_t i = 1; i < threads; ++i) {
    device.enqueueNoNotification([shared] {
      shared->Work();
      shared->done->Notify();
    });
  }
  run.Work();
  done.Wait();
}

void FailMissingThreadPool(const char* source, int line) {
  std::fprintf(stderr,
               "%s:%d Failed XLA_LIGHTWEIGHT_QCHECK run_options->intra_op_thread_pool() != nullptr\n",
               source, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace cpu
}  // namespace xla
