#include "runtime/xla/tile_runner.h"

#define EIGEN_USE_THREADS
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <thread>
#include <unsupported/Eigen/CXX11/Tensor>
#include <unsupported/Eigen/CXX11/ThreadPool>

#include "runtime/xla/scratch.h"
#include "runtime/xla/tile_plan.h"

namespace xla {
namespace cpu {
namespace {

// ---------------------------------------------------------------- waiting
// Every way a thread of a division waits, in one place.
//
// Two layers of waiting meet here. Below, Eigen's pool (built with spinning
// allowed) lets one idle worker steal-spin 5,000 / threads times before it
// parks on the pool's event count; waking a parked worker then costs tens
// of microseconds here, as much as a whole tile of the networks' smaller
// convolutions. Above, a helper that runs out of tiles does not return to
// the pool at once: it lingers on its division slot, so that the same
// instance's next product finds it awake; only when too few are lingering
// does the caller queue a task, and then each helper that joins queues the
// next, so the caller starts on its own share at once. A lingering helper
// is a task the pool is running, so Eigen's own spinning starts only once
// it has left.
//
// Measured at 8 threads against the plainest division (one task per helper,
// the caller waking all of them), CNN1 and CNN2 ms, medians:
//   idle machine:       lingering 17.7-20.2 / 47-54, lingering + yield
//                       17.6-20.0 / 57-61, plain 21.5-22.2 / 58-63;
//   4 busy threads of   lingering 43-64 / 221-319, lingering + yield
//   another process:    26-36 / 83-115, plain 35-51 / 109-167.
// Pure spinning collapses on a busy machine; yielding every few spins is
// the best or level in both cases, so lingering helpers yield.
struct WaitPolicy {
  // A lingering helper leaves this long after the last division it served
  // closed (a division still open keeps it).
  static constexpr std::chrono::microseconds kLinger{200};
  // It yields its core every kYieldEvery spins, and pauses on the others:
  // on a machine with more runnable threads than cores, a helper that only
  // spins holds a core that a thread with a tile needs, and the yield costs
  // nothing when nobody else wants the core.
  static constexpr int kYieldEvery = 16;
  // It reads the clock every kClockEvery spins.
  static constexpr int kClockEvery = 64;
  // A caller that finds helpers lingering gives them this many spins to join
  // before it queues a task for a parked worker.
  static constexpr int kJoinSpins = 256;
  // A caller that has closed its division spins this many times for the
  // helpers still inside (they finish a tile each) before it yields.
  static constexpr int kDrainSpins = 4096;
  // A lingering helper goes back to the pool after this many divisions in a
  // row (some 30 CNN runs). While it lingers its worker runs no queued task,
  // so tasks that came too late to help pile up in that worker's queue; back
  // in the pool it runs them, and each leaves at once. (Eigen runs a task
  // inline when a queue is full; a helper's task run so on its caller leaves
  // at once too.) At 256, two CNN runs, helpers left in the middle of
  // back-to-back runs and had to be woken again: CNN1 lost 2 % at 8 threads.
  static constexpr int kMaxServed = 4096;
};

// The division this thread is inside, as its caller or as a helper; null
// outside any. Eigen's pool runs a task on the thread that queues it when
// that thread's queue is full (a lingering helper's queue fills with tasks
// that came too late, see kMaxServed), so a helper's task can start on a
// thread that is already inside a division. Entering again there would
// count that thread twice, take a second scratch set (made during a run if
// none is free) and linger while its outer frame still counts as inside,
// holding up the caller's drain. Such a task leaves at once.
thread_local const void* inside_division = nullptr;

}  // namespace

// One division of work among the calling thread and pool helpers.
//
// The caller opens a division in a slot, queues a task for a helper when
// none lingers, takes tiles itself from the shared counter, then closes the
// division and waits for the helpers inside it: they hold tiles still being
// computed. A helper whose task starts late, after the division closed,
// reads only the slot, finds it closed and leaves: the caller waits only for
// helpers that entered, never for queued tasks, and its frame may be gone by
// then. The slot itself lives as long as the instance, whose pool (and so
// every queued task) is gone before it.
//
// The state word:
//   bits 0-15   helpers inside the division (kInsideMask)
//   bit  16     open: helpers may enter (kOpenBit)
//   bits 17-63  generation, one per division ever opened in the slot
//               (kGenerationShift)
// Invariants: nobody is inside a closed division except helpers that entered
// while it was open and have not left; inside never exceeds `helpers`
// (< kMaxTilesPerPlan); a slot is reopened only by the caller holding
// `busy`, and only once nobody is inside.
struct alignas(64) TileRunner::Slot {
  static constexpr int kGenerationShift = 17;
  static constexpr uint64_t kOpenBit = uint64_t{1} << 16;
  static constexpr uint64_t kInsideMask = kOpenBit - 1;
  static uint64_t Generation(uint64_t s) { return s >> kGenerationShift; }
  static int64_t Inside(uint64_t s) { return static_cast<int64_t>(s & kInsideMask); }
  static bool IsOpen(uint64_t s) { return (s & kOpenBit) != 0; }

  std::atomic<uint64_t> state{0};
  std::atomic<bool> busy{false};
  ScratchSets* scratch = nullptr;
  // Written by the caller before it opens a division; read by helpers only
  // once inside it.
  TileFn fn = nullptr;
  const void* ctx = nullptr;
  int64_t tiles = 0;
  const Eigen::ThreadPoolDevice* device = nullptr;
  std::atomic<int64_t> helpers{0};
  std::atomic<bool> failed{false};
  // How many more tasks the division may still queue: a budget, spent by
  // whoever queues one, so that no more tasks are queued than helpers fit.
  std::atomic<int64_t> tasks{0};
  // Helpers lingering on this slot outside any division.
  std::atomic<int64_t> waiting{0};
  alignas(64) std::atomic<int64_t> next{0};

  // Takes tiles until none is left, with a scratch set held for the stay. A
  // failed or throwing tile stops the division: no further tile starts, and
  // the caller reports the failure.
  void Work(uint64_t generation) {
    ScratchLease lease(scratch);
    for (int64_t t = next.fetch_add(1, std::memory_order_relaxed); t < tiles;
         t = next.fetch_add(1, std::memory_order_relaxed)) {
      bool ok = false;
      try {
        ok = fn(ctx, t, lease);
      } catch (...) {
        ok = false;
      }
      if (!ok) {
        failed.store(true, std::memory_order_relaxed);
        next.store(tiles, std::memory_order_relaxed);
        return;
      }
      ScheduleHelper(generation);
    }
  }

  bool TakeTask() {
    return tasks.load(std::memory_order_relaxed) > 0 &&
           tasks.fetch_sub(1, std::memory_order_relaxed) > 0;
  }

  // Queues one more helper when the division still has tiles and room that
  // neither its helpers nor the lingering ones will fill.
  void ScheduleHelper(uint64_t generation) {
    if (next.load(std::memory_order_relaxed) >= tiles) return;
    const int64_t inside = Inside(state.load(std::memory_order_relaxed));
    const int64_t lingering = waiting.load(std::memory_order_relaxed);
    if (inside + lingering >= helpers.load(std::memory_order_relaxed) || !TakeTask()) return;
    Slot* self = this;
    // The task captures 16 bytes, which std::function keeps inline: queuing
    // allocates nothing.
    device->enqueueNoNotification([self, generation] { self->Help(generation); });
  }

  // Enters the open division `generation`; false when it is closed or full.
  bool Enter(uint64_t generation) {
    uint64_t s = state.load(std::memory_order_acquire);
    do {
      if (!IsOpen(s) || Generation(s) != generation ||
          Inside(s) >= helpers.load(std::memory_order_relaxed)) {
        return false;
      }
    } while (!state.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel));
    return true;
  }

  void Leave() {
    const uint64_t before = state.fetch_sub(1, std::memory_order_release);
    assert(Inside(before) > 0);
    (void)before;
  }

  // A queued helper's task.
  void Help(uint64_t generation) {
    if (inside_division != nullptr) {
      // Run inline on a participant: its queuing spent a task that brought
      // no helper, so another may be queued.
      tasks.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (!Enter(generation)) return;
    inside_division = this;
    ScheduleHelper(generation);
    Work(generation);
    Leave();
    Linger(generation);
    inside_division = nullptr;
  }

  // Waits for the slot's next division, until WaitPolicy::kLinger after the
  // last one served has closed, and serves it; returns to the pool when none
  // comes, or when one comes that it cannot join.
  void Linger(uint64_t last) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + WaitPolicy::kLinger;
    waiting.fetch_add(1, std::memory_order_relaxed);
    int served = 0;
    for (int spins = 1;; ++spins) {
      const uint64_t s = state.load(std::memory_order_acquire);
      if (IsOpen(s) && Generation(s) != last) {
        if (++served > WaitPolicy::kMaxServed) break;
        last = Generation(s);
        if (!Enter(last)) break;
        waiting.fetch_sub(1, std::memory_order_relaxed);
        ScheduleHelper(last);
        Work(last);
        Leave();
        waiting.fetch_add(1, std::memory_order_relaxed);
        deadline = Clock::now() + WaitPolicy::kLinger;
      }
      if (spins % WaitPolicy::kYieldEvery == 0) {
        std::this_thread::yield();
      } else {
        _mm_pause();
      }
      if (spins % WaitPolicy::kClockEvery == 0) {
        // The wait counts from the end of the division just served: a
        // helper that ran out of tiles early would otherwise park during
        // a long tail and have to be woken for the very next product.
        const auto now = Clock::now();
        if (IsOpen(s) && Generation(s) == last) {
          deadline = now + WaitPolicy::kLinger;
        } else if (now > deadline) {
          break;
        }
      }
    }
    waiting.fetch_sub(1, std::memory_order_relaxed);
  }
};

TileRunner::TileRunner(ScratchSets* scratch) : slots_(new Slot[kConcurrentRuns]), scratch_(scratch) {
  for (int i = 0; i < kConcurrentRuns; ++i) slots_[i].scratch = scratch;
}

TileRunner::~TileRunner() = default;

bool TileRunner::Run(const Eigen::ThreadPoolDevice& device, int64_t tiles, TileFn fn,
                     const void* ctx) {
  const int64_t threads =
      std::min<int64_t>({device.numThreads(), tiles, int64_t{kMaxTilesPerPlan}});
  // The first free slot: consecutive products of one network meet the same
  // slot, and the helpers lingering on it.
  Slot* slot = nullptr;
  for (int i = 0; threads > 1 && i < kConcurrentRuns && slot == nullptr; ++i) {
    bool expected = false;
    if (!slots_[i].busy.load(std::memory_order_relaxed) &&
        slots_[i].busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      slot = &slots_[i];
    }
  }
  // One thread, or every slot taken: the caller does it all.
  if (slot == nullptr) return RunAlone(scratch_, tiles, fn, ctx);

  slot->fn = fn;
  slot->ctx = ctx;
  slot->tiles = tiles;
  slot->device = &device;
  slot->helpers.store(threads - 1, std::memory_order_relaxed);
  slot->failed.store(false, std::memory_order_relaxed);
  slot->next.store(0, std::memory_order_relaxed);
  slot->tasks.store(threads - 1, std::memory_order_relaxed);
  const uint64_t closed = slot->state.load(std::memory_order_relaxed);
  assert(!Slot::IsOpen(closed) && Slot::Inside(closed) == 0);
  const uint64_t generation = Slot::Generation(closed);
  slot->state.store((generation << Slot::kGenerationShift) | Slot::kOpenBit,
                    std::memory_order_release);
  // A product whose tile opens a division of its own (no network's does)
  // is inside both; the outer one is restored when the inner one closes.
  const void* const outer = inside_division;
  inside_division = slot;

  for (int spins = 0; spins < WaitPolicy::kJoinSpins &&
                      slot->waiting.load(std::memory_order_relaxed) > 0 &&
                      Slot::Inside(slot->state.load(std::memory_order_relaxed)) == 0;
       ++spins) {
    _mm_pause();
  }
  slot->ScheduleHelper(generation);
  slot->Work(generation);

  // Close the division, then wait for the helpers inside.
  uint64_t s = slot->state.load(std::memory_order_relaxed);
  while (!slot->state.compare_exchange_weak(
      s, ((generation + 1) << Slot::kGenerationShift) | (s & Slot::kInsideMask),
      std::memory_order_acq_rel)) {
  }
  for (int spins = 0; Slot::Inside(slot->state.load(std::memory_order_acquire)) != 0; ++spins) {
    if (spins < WaitPolicy::kDrainSpins) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
  inside_division = outer;
  const bool ok = !slot->failed.load(std::memory_order_relaxed);
  slot->busy.store(false, std::memory_order_release);
  return ok;
}

bool TileRunner::RunAlone(ScratchSets* scratch, int64_t tiles, TileFn fn, const void* ctx) {
  // The same failure rules as a division: the first failure or exception
  // ends it, reported rather than thrown.
  try {
    ScratchLease lease(scratch);
    for (int64_t t = 0; t < tiles; ++t) {
      if (!fn(ctx, t, lease)) return false;
    }
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace cpu
}  // namespace xla
