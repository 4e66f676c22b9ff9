#include "runtime/xla/contraction_kernel.h"

#define EIGEN_USE_THREADS
#include <absl/base/call_once.h>
#include <dnnl.h>
#include <omp.h>

#include <Eigen/Core>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <immintrin.h>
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

// One division of work among the calling thread and pool helpers.
//
// Waking a parked pool worker costs tens of microseconds here, as much as a
// whole tile of the networks' smaller convolutions. So helpers do not park
// at once when a division ends: they linger on its slot for a short while,
// and a caller that posts its next division in the same slot (each device
// keeps coming back to its own slot) finds them ready. Only when too few are
// lingering does the caller pay for waking a worker, and then each helper
// that joins wakes the next, so the caller starts on its own share at once.
//
// A division takes at most threads - 1 helpers, counted when they enter, not
// when their task is queued: a task queued from a busy worker can wait in
// that worker's own queue until its current tile is done, and a place held
// for it would keep a lingering helper out for that long. A lingering helper
// that finds the division full goes back to the pool rather than spin on a
// core that a working thread needs.
//
// Slots live for the whole process: a helper that starts late, after the
// caller has finished every tile and left, still reads only its slot and
// finds the division closed. The caller waits only for helpers that joined.
struct alignas(64) TileSlot {
  // generation << 17 | open << 16 | number of helpers inside.
  static constexpr uint64_t kOpen = uint64_t{1} << 16;
  static constexpr uint64_t kInside = kOpen - 1;
  static uint64_t Generation(uint64_t s) { return s >> 17; }
  static int64_t Inside(uint64_t s) { return static_cast<int64_t>(s & kInside); }

  std::atomic<uint64_t> state{0};
  std::atomic<bool> busy{false};
  // Written by the caller before it opens a division; read by helpers only
  // once inside it (and `helpers` by Enter, after it has seen the division
  // open).
  TileFn fn = nullptr;
  const void* ctx = nullptr;
  int64_t tiles = 0;
  std::atomic<int64_t> helpers{0};
  std::atomic<const Eigen::ThreadPoolDevice*> device{nullptr};
  // Tasks that may still be queued for the current division.
  std::atomic<int64_t> tasks{0};
  // Helpers lingering on this slot outside any division: they join the
  // next one by themselves, so nobody needs to be woken for them.
  std::atomic<int64_t> waiting{0};
  alignas(64) std::atomic<int64_t> next{0};

  bool TakeTask() {
    return tasks.load(std::memory_order_relaxed) > 0 &&
           tasks.fetch_sub(1, std::memory_order_relaxed) > 0;
  }

  // Wakes one more helper when the division still has tiles and room that
  // neither its helpers nor the lingering ones will fill.
  void ScheduleHelper(const Eigen::ThreadPoolDevice* on, uint64_t generation) {
    if (next.load(std::memory_order_relaxed) >= tiles) return;
    const int64_t inside = Inside(state.load(std::memory_order_relaxed));
    if (inside + waiting.load(std::memory_order_relaxed) >= helpers.load(std::memory_order_relaxed) ||
        !TakeTask()) {
      return;
    }
    TileSlot* self = this;
    on->enqueueNoNotification([self, generation] { self->Help(generation); });
  }

  // Takes tiles until none is left. Between tiles it tops up the helpers,
  // in case one that was counted on lingering timed out instead of joining.
  void Work(const Eigen::ThreadPoolDevice* on, uint64_t generation) {
    for (int64_t t = next.fetch_add(1, std::memory_order_relaxed); t < tiles;
         t = next.fetch_add(1, std::memory_order_relaxed)) {
      fn(ctx, t);
      ScheduleHelper(on, generation);
    }
  }

  // Enters the open division `generation`; false when it is closed or full.
  bool Enter(uint64_t generation) {
    uint64_t s = state.load(std::memory_order_acquire);
    do {
      if (!(s & kOpen) || Generation(s) != generation ||
          Inside(s) >= helpers.load(std::memory_order_relaxed)) {
        return false;
      }
    } while (!state.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel));
    return true;
  }

  void Leave() { state.fetch_sub(1, std::memory_order_release); }

  // A queued helper's task.
  void Help(uint64_t generation) {
    if (!Enter(generation)) return;
    const Eigen::ThreadPoolDevice* on = device.load(std::memory_order_relaxed);
    ScheduleHelper(on, generation);
    Work(on, generation);
    Leave();
    Linger(on, generation);
  }

  // Waits for the same device's next division in this slot, until a short
  // while after the last one served has closed, and serves it; returns to
  // the pool when none comes, or when one comes that it cannot join.
  void Linger(const Eigen::ThreadPoolDevice* on, uint64_t last) {
    constexpr auto kLinger = std::chrono::microseconds(200);
    auto deadline = std::chrono::steady_clock::now() + kLinger;
    waiting.fetch_add(1, std::memory_order_relaxed);
    for (int spins = 1;; ++spins) {
      const uint64_t s = state.load(std::memory_order_acquire);
      if ((s & kOpen) && Generation(s) != last) {
        last = Generation(s);
        if (device.load(std::memory_order_relaxed) != on || !Enter(last)) break;
        waiting.fetch_sub(1, std::memory_order_relaxed);
        ScheduleHelper(on, last);
        Work(on, last);
        Leave();
        waiting.fetch_add(1, std::memory_order_relaxed);
        deadline = std::chrono::steady_clock::now() + kLinger;
      }
      _mm_pause();
      if (spins % 64 == 0) {
        // The wait counts from the end of the division just served: a
        // helper that ran out of tiles early would otherwise park during
        // a long tail and have to be woken for the very next product.
        const auto now = std::chrono::steady_clock::now();
        if ((s & kOpen) && Generation(s) == last) {
          deadline = now + kLinger;
        } else if (now > deadline) {
          break;
        }
      }
    }
    waiting.fetch_sub(1, std::memory_order_relaxed);
  }
};

constexpr int kTileSlots = 64;
TileSlot tile_slots[kTileSlots];

// A device starts its search at a slot of its own, so that its consecutive
// divisions meet the helpers lingering from the previous one.
TileSlot* ClaimSlot(const Eigen::ThreadPoolDevice& device) {
  const size_t home = (reinterpret_cast<uintptr_t>(&device) >> 6) % kTileSlots;
  for (int i = 0; i < kTileSlots; ++i) {
    TileSlot& slot = tile_slots[(home + i) % kTileSlots];
    bool expected = false;
    if (!slot.busy.load(std::memory_order_relaxed) &&
        slot.busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      return &slot;
    }
  }
  return nullptr;
}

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
  // The tile count is a power of two (so it divides evenly among 2, 4 or 8
  // threads) that grows with the work, up to 16. Tiles are halved until there
  // are that many, but never below the sizes at which the inner kernel loses
  // its pace: a deep product (depth is the inner dimension of each kernel
  // call) needs a couple of hundred rows per call to amortise packing its
  // panels, a shallow one some fifty; narrow column blocks cost on either.
  // Columns are split first so each thread streams its own slice of weights.
  constexpr int64_t kTileMacs = int64_t{1} << 19;  // ~8 us on one core
  constexpr int64_t kMaxTiles = 16;
  constexpr int64_t kWideCols = 256;
  const bool deep = depth >= 512;
  const int64_t min_rows = deep ? 200 : 50;
  // With few rows oneDNN reads the weights in place (its no-copy kernel),
  // which keeps its pace only on wide column blocks.
  const int64_t min_cols = rows < 100 && deep ? 256 : 128;
  rows = std::max<int64_t>(rows, 1);
  cols = std::max<int64_t>(cols, 1);
  const int64_t macs = rows * cols * std::max<int64_t>(macs_per_element, 1);
  int64_t wanted = 1;
  while (wanted < kMaxTiles && 2 * wanted * kTileMacs <= macs) wanted *= 2;
  int64_t row_parts = 1, col_parts = 1;
  auto col_block = [&](int64_t parts) { return RoundUp((cols + parts - 1) / parts, 16); };
  auto row_block = [&](int64_t parts) { return (rows + parts - 1) / parts; };
  while (row_parts * col_parts < wanted) {
    if (col_block(2 * col_parts) >= kWideCols) {
      col_parts *= 2;
    } else if (row_block(2 * row_parts) >= min_rows) {
      row_parts *= 2;
    } else if (col_block(2 * col_parts) >= min_cols) {
      col_parts *= 2;
    } else {
      break;
    }
  }
  // A mid-sized product that those limits leave in fewer than 8 tiles (CNN1's
  // aux product stopped at 2) would keep most of an 8-core machine idle for
  // a millisecond or more. Such tiles are split further, down to half those
  // sizes (a shallow product is already at its least rows, and one with few
  // rows keeps its wide columns): each call is a little slower, far less
  // than the idle time saved.
  constexpr int64_t kSpreadTiles = 8;
  const int64_t spread = std::min(wanted, kSpreadTiles);
  const int64_t spread_rows = deep ? min_rows / 2 : min_rows;
  const int64_t spread_cols = rows < 100 && deep ? min_cols : min_cols / 2;
  while (row_parts * col_parts < spread) {
    if (row_block(2 * row_parts) >= spread_rows) {
      row_parts *= 2;
    } else if (col_block(2 * col_parts) >= spread_cols) {
      col_parts *= 2;
    } else {
      break;
    }
  }
  return TilePlan{rows, cols, row_block(row_parts), std::min(cols, col_block(col_parts))};
}

int64_t DepthBlock(int64_t rows, int64_t depth) {
  // With few rows, the inner kernel keeps its pace only on shallow calls:
  // on these shapes oneDNN reaches about 115 GFLOP/s with 128-deep calls
  // against 85 with one 2048-deep call. With more rows, one call is best.
  constexpr int64_t kShallow = 128;
  return rows < 100 && depth >= 4 * kShallow ? kShallow : std::max<int64_t>(depth, 1);
}

void RunTiles(const Eigen::ThreadPoolDevice& device, int64_t tiles, TileFn fn, const void* ctx) {
  const int64_t threads = std::min<int64_t>(device.numThreads(), tiles);
  TileSlot* slot = threads > 1 ? ClaimSlot(device) : nullptr;
  if (slot == nullptr) {
    // One thread, or (never in practice) every slot taken: the caller does it all.
    for (int64_t t = 0; t < tiles; ++t) fn(ctx, t);
    return;
  }
  slot->fn = fn;
  slot->ctx = ctx;
  slot->tiles = tiles;
  slot->helpers.store(threads - 1, std::memory_order_relaxed);
  slot->device.store(&device, std::memory_order_relaxed);
  slot->next.store(0, std::memory_order_relaxed);
  slot->tasks.store(threads - 1, std::memory_order_relaxed);
  const uint64_t generation = TileSlot::Generation(slot->state.load(std::memory_order_relaxed));
  slot->state.store((generation << 17) | TileSlot::kOpen, std::memory_order_release);

  // Give lingering helpers a moment to join before waking a parked worker;
  // a task captures 16 bytes, which std::function keeps inline, so
  // scheduling allocates nothing.
  for (int spins = 0; spins < 256 && slot->waiting.load(std::memory_order_relaxed) > 0 &&
                      TileSlot::Inside(slot->state.load(std::memory_order_relaxed)) == 0;
       ++spins) {
    _mm_pause();
  }
  slot->ScheduleHelper(&device, generation);
  slot->Work(&device, generation);

  // Close the division, then wait for the helpers inside: they hold tiles
  // that are still being computed.
  uint64_t s = slot->state.load(std::memory_order_relaxed);
  while (!slot->state.compare_exchange_weak(s, ((generation + 1) << 17) | (s & TileSlot::kInside),
                                            std::memory_order_acq_rel)) {
  }
  for (int spins = 0; slot->state.load(std::memory_order_acquire) & TileSlot::kInside; ++spins) {
    if (spins < 4096) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
  slot->busy.store(false, std::memory_order_release);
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
