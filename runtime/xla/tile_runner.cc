#include "runtime/xla/tile_runner.h"

#define EIGEN_USE_THREADS
#include <immintrin.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unsupported/Eigen/CXX11/Tensor>
#include <unsupported/Eigen/CXX11/ThreadPool>

namespace xla {
namespace cpu {
namespace {

// One division of work among the calling thread and pool helpers.
//
// The caller opens a division in a slot, queues one task per helper it may
// use, takes tiles itself from the shared counter, then closes the division
// and waits for the helpers inside it: they hold tiles still being computed.
// A helper whose task starts late, after the division closed, reads only the
// slot, finds it closed and leaves: the caller waits only for helpers that
// entered, never for queued tasks, and its frame may be gone by then.
//
// Slots live for the whole process. Each device starts its search at a slot
// of its own, so that its consecutive divisions meet the same slot.
//
// The state word:
//   bits 0-15   helpers inside the division (kInsideMask)
//   bit  16     open: helpers may enter (kOpenBit)
//   bits 17-63  generation, one per division ever opened in the slot
//               (kGenerationShift)
// Invariants: nobody is inside a closed division except helpers that entered
// while it was open and have not left; inside never exceeds `helpers`, which
// the thread-count bound keeps far below 2^16; a slot is reopened only by
// the caller holding `busy`, and only once nobody is inside.
//
// Waking a parked pool worker costs tens of microseconds here, as much as a
// whole tile of the networks' smaller convolutions. So a helper that runs
// out of tiles lingers on its slot for a short while, and the same device's
// next division finds it ready; only when too few are lingering does the
// caller pay for waking a worker, and then each helper that joins wakes the
// next, so the caller starts on its own share at once. Against the plainest
// division (one task per helper, the caller waking all of them), lingering
// took 10-20 % off CNN1 and CNN2 at 8 threads on an idle machine; with a
// competing process on half the cores, plain spinning lost badly to it, so
// lingering helpers yield their core every few spins, which made them the
// fastest of the three there as well.
struct alignas(64) TileSlot {
  static constexpr int kGenerationShift = 17;
  static constexpr uint64_t kOpenBit = uint64_t{1} << 16;
  static constexpr uint64_t kInsideMask = kOpenBit - 1;
  static uint64_t Generation(uint64_t s) { return s >> kGenerationShift; }
  static int64_t Inside(uint64_t s) { return static_cast<int64_t>(s & kInsideMask); }
  static bool IsOpen(uint64_t s) { return (s & kOpenBit) != 0; }

  std::atomic<uint64_t> state{0};
  std::atomic<bool> busy{false};
  // Written by the caller before it opens a division; read by helpers only
  // once inside it.
  TileFn fn = nullptr;
  const void* ctx = nullptr;
  int64_t tiles = 0;
  std::atomic<int64_t> helpers{0};
  std::atomic<const Eigen::ThreadPoolDevice*> device{nullptr};
  std::atomic<bool> failed{false};
  // Tasks that may still be queued for the current division.
  std::atomic<int64_t> tasks{0};
  // Helpers lingering on this slot outside any division.
  std::atomic<int64_t> waiting{0};
  alignas(64) std::atomic<int64_t> next{0};

  // Takes tiles until none is left. A failed or throwing tile stops the
  // division: no further tile starts, and the caller reports the failure.
  void Work(const Eigen::ThreadPoolDevice* on, uint64_t generation) {
    for (int64_t t = next.fetch_add(1, std::memory_order_relaxed); t < tiles;
         t = next.fetch_add(1, std::memory_order_relaxed)) {
      bool ok = false;
      try {
        ok = fn(ctx, t);
      } catch (...) {
        ok = false;
      }
      if (!ok) {
        failed.store(true, std::memory_order_relaxed);
        next.store(tiles, std::memory_order_relaxed);
        return;
      }
      ScheduleHelper(on, generation);
    }
  }

  bool TakeTask() {
    return tasks.load(std::memory_order_relaxed) > 0 &&
           tasks.fetch_sub(1, std::memory_order_relaxed) > 0;
  }

  // Queues one more helper when the division still has tiles and room that
  // neither its helpers nor the lingering ones will fill.
  void ScheduleHelper(const Eigen::ThreadPoolDevice* on, uint64_t generation) {
    if (next.load(std::memory_order_relaxed) >= tiles) return;
    const int64_t inside = Inside(state.load(std::memory_order_relaxed));
    const int64_t lingering = waiting.load(std::memory_order_relaxed);
    if (inside + lingering >= helpers.load(std::memory_order_relaxed) || !TakeTask()) return;
    TileSlot* self = this;
    // The task captures 16 bytes, which std::function keeps inline: queuing
    // allocates nothing.
    on->enqueueNoNotification([self, generation] { self->Help(generation); });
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
      if (IsOpen(s) && Generation(s) != last) {
        last = Generation(s);
        if (device.load(std::memory_order_relaxed) != on || !Enter(last)) break;
        waiting.fetch_sub(1, std::memory_order_relaxed);
        ScheduleHelper(on, last);
        Work(on, last);
        Leave();
        waiting.fetch_add(1, std::memory_order_relaxed);
        deadline = std::chrono::steady_clock::now() + kLinger;
      }
      // On a machine with more runnable threads than cores, a helper that
      // only spins would hold a core that a thread with a tile needs; the
      // yield costs nothing when nobody else wants the core.
      if (spins % 16 == 0) {
        std::this_thread::yield();
      } else {
        _mm_pause();
      }
      if (spins % 64 == 0) {
        // The wait counts from the end of the division just served: a
        // helper that ran out of tiles early would otherwise park during
        // a long tail and have to be woken for the very next product.
        const auto now = std::chrono::steady_clock::now();
        if (IsOpen(s) && Generation(s) == last) {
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

// Every tile on the calling thread, with the same failure rules.
bool RunAlone(int64_t tiles, TileFn fn, const void* ctx) {
  for (int64_t t = 0; t < tiles; ++t) {
    try {
      if (!fn(ctx, t)) return false;
    } catch (...) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool RunTiles(const Eigen::ThreadPoolDevice& device, int64_t tiles, TileFn fn, const void* ctx) {
  const int64_t threads = std::min<int64_t>(device.numThreads(), tiles);
  // One thread, or more devices dividing at once than there are slots: the
  // caller does it all.
  TileSlot* slot = threads > 1 ? ClaimSlot(device) : nullptr;
  if (slot == nullptr) return RunAlone(tiles, fn, ctx);

  slot->fn = fn;
  slot->ctx = ctx;
  slot->tiles = tiles;
  slot->helpers.store(threads - 1, std::memory_order_relaxed);
  slot->device.store(&device, std::memory_order_relaxed);
  slot->failed.store(false, std::memory_order_relaxed);
  slot->next.store(0, std::memory_order_relaxed);
  slot->tasks.store(threads - 1, std::memory_order_relaxed);
  const uint64_t closed = slot->state.load(std::memory_order_relaxed);
  assert(!TileSlot::IsOpen(closed) && TileSlot::Inside(closed) == 0);
  const uint64_t generation = TileSlot::Generation(closed);
  slot->state.store((generation << TileSlot::kGenerationShift) | TileSlot::kOpenBit,
                    std::memory_order_release);

  // Give lingering helpers a moment to join before waking a parked worker.
  for (int spins = 0; spins < 256 && slot->waiting.load(std::memory_order_relaxed) > 0 &&
                      TileSlot::Inside(slot->state.load(std::memory_order_relaxed)) == 0;
       ++spins) {
    _mm_pause();
  }
  slot->ScheduleHelper(&device, generation);
  slot->Work(&device, generation);

  // Close the division, then wait for the helpers inside.
  uint64_t s = slot->state.load(std::memory_order_relaxed);
  while (!slot->state.compare_exchange_weak(
      s, ((generation + 1) << TileSlot::kGenerationShift) | (s & TileSlot::kInsideMask),
      std::memory_order_acq_rel)) {
  }
  for (int spins = 0; TileSlot::Inside(slot->state.load(std::memory_order_acquire)) != 0; ++spins) {
    if (spins < 4096) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
  const bool ok = !slot->failed.load(std::memory_order_relaxed);
  slot->busy.store(false, std::memory_order_release);
  return ok;
}

void FailMissingThreadPool(const char* source, int line) {
  std::fprintf(
      stderr,
      "%s:%d Failed XLA_LIGHTWEIGHT_QCHECK run_options->intra_op_thread_pool() != nullptr\n",
      source, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace cpu
}  // namespace xla
