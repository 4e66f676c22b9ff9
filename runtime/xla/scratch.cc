#include "runtime/xla/scratch.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <thread>

#include "runtime/xla/gemm_kernel.h"
#include "runtime/xla/tile_plan.h"

namespace xla {
namespace cpu {
namespace {

constexpr std::align_val_t kAlignment{64};
constexpr int kTableSize = 4096;

// Free blocks; a null entry is an empty place. Taking is an exchange that
// empties a place, giving a compare-exchange that fills one, so a block is
// never in two places and never lost.
struct Table {
  std::atomic<float*> places[kTableSize] = {};
  std::atomic<int64_t> held{0};

  ~Table() {
    // The library is being unloaded: no instance is left to use them.
    for (auto& p : places) ::operator delete(p.exchange(nullptr), kAlignment);
  }
};

Table table;

float* NewBlock() {
  return static_cast<float*>(::operator new(kScratchFloats * sizeof(float), kAlignment));
}

// Starts each search at a place of the thread's own, so that threads do not
// all contend for the first places. (Derived from the thread's id rather
// than kept in a thread_local: the library holds no thread-local state of
// its own, which a host that loads and unloads it would have to carry.)
size_t Start() {
  return (std::hash<std::thread::id>{}(std::this_thread::get_id()) >> 4) % kTableSize;
}

bool Put(float* block) {
  const size_t start = Start();
  for (int i = 0; i < kTableSize; ++i) {
    std::atomic<float*>& place = table.places[(start + i) % kTableSize];
    float* expected = nullptr;
    if (place.load(std::memory_order_relaxed) == nullptr &&
        place.compare_exchange_strong(expected, block, std::memory_order_release)) {
      table.held.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

float* Get() {
  if (table.held.load(std::memory_order_relaxed) <= 0) return nullptr;
  const size_t start = Start();
  for (int i = 0; i < kTableSize; ++i) {
    std::atomic<float*>& place = table.places[(start + i) % kTableSize];
    if (place.load(std::memory_order_relaxed) == nullptr) continue;
    if (float* block = place.exchange(nullptr, std::memory_order_acquire)) {
      table.held.fetch_sub(1, std::memory_order_relaxed);
      return block;
    }
  }
  return nullptr;
}

// Frees up to `blocks` blocks that are in the table.
void ReleaseScratch(int64_t blocks) {
  for (int64_t i = 0; i < blocks; ++i) {
    float* block = Get();
    if (block == nullptr) return;
    ::operator delete(block, kAlignment);
  }
}

// Adds `blocks` blocks to the table; throws std::bad_alloc, having added
// none, when memory runs out.
void ReserveScratch(int64_t blocks) {
  int64_t added = 0;
  try {
    for (; added < blocks; ++added) {
      float* block = NewBlock();
      if (!Put(block)) {
        ::operator delete(block, kAlignment);
        break;
      }
    }
  } catch (...) {
    ReleaseScratch(added);
    throw;
  }
}

}  // namespace

int64_t ScratchBlocksFor(int64_t threads) {
  // Tiles in flight: each run's caller and the pool's threads, and never
  // more than three runs of at most a plan's tiles each.
  constexpr int64_t kConcurrentRuns = 3;
  threads = std::max<int64_t>(threads, 1);
  return std::min(kConcurrentRuns + threads,
                  kConcurrentRuns * std::min<int64_t>(threads, kMaxTilesPerPlan));
}

float* TakeScratch() {
  if (float* block = Get()) return block;
  return NewBlock();
}

void GiveScratch(float* block) {
  if (block != nullptr && !Put(block)) ::operator delete(block, kAlignment);
}

ScratchReservation::ScratchReservation(int64_t threads) {
  if (!PackWeightPanels()) return;
  const int64_t blocks = ScratchBlocksFor(threads);
  ReserveScratch(blocks);
  blocks_ = blocks;
}

ScratchReservation::~ScratchReservation() { ReleaseScratch(blocks_); }

}  // namespace cpu
}  // namespace xla
