#include "runtime/xla/scratch.h"

#include <algorithm>
#include <new>

#include "runtime/xla/tile_plan.h"

namespace xla {
namespace cpu {
namespace {

constexpr std::align_val_t kAlignment{64};

float* NewFloats(int64_t floats) {
  return static_cast<float*>(::operator new(floats * sizeof(float), kAlignment));
}

}  // namespace

int64_t ScratchSetsFor(int64_t threads) {
  threads = std::max<int64_t>(threads, 1);
  return std::min(kConcurrentRuns + threads,
                  kConcurrentRuns * std::min<int64_t>(threads, kMaxTilesPerPlan));
}

ScratchSets::ScratchSets(int64_t sets, int64_t floats)
    : sets_(floats > 0 ? std::min(sets, kMaxSets) : 0), floats_(floats) {
  static_assert(kConcurrentRuns * kMaxTilesPerPlan <= kMaxSets, "a set per participant");
  // Whole cache lines per set, so that sets never share one.
  floats_ = (floats_ + 15) / 16 * 16;
  if (sets_ == 0) return;
  // One block: its pages are mapped only when a set is first used.
  block_ = NewFloats(sets_ * floats_);
  free_.store(sets_ == 64 ? ~uint64_t{0} : (uint64_t{1} << sets_) - 1, std::memory_order_release);
}

ScratchSets::~ScratchSets() {
  if (block_ != nullptr) ::operator delete(block_, kAlignment);
}

float* ScratchSets::Take() {
  uint64_t free = free_.load(std::memory_order_relaxed);
  while (free != 0) {
    const int i = __builtin_ctzll(free);
    if (free_.compare_exchange_weak(free, free & ~(uint64_t{1} << i), std::memory_order_acquire)) {
      return block_ + i * floats_;
    }
  }
  return nullptr;
}

void ScratchSets::Give(float* set) {
  const int64_t i = (set - block_) / floats_;
  free_.fetch_or(uint64_t{1} << i, std::memory_order_release);
}

bool ScratchSets::Holds(const void* p) const {
  const auto* f = static_cast<const float*>(p);
  return block_ != nullptr && f >= block_ && f < block_ + sets_ * floats_;
}

ScratchLease::~ScratchLease() { Release(); }

void ScratchLease::Release() {
  if (set_ == nullptr) return;
  if (owned_) {
    ::operator delete(set_, kAlignment);
  } else {
    sets_->Give(set_);
  }
  set_ = nullptr;
  floats_ = 0;
  owned_ = false;
}

float* ScratchLease::Get(int64_t floats) {
  if (floats <= 0) return nullptr;
  if (floats <= floats_) return set_;
  Release();
  // What the tile asks is checked against what a set holds here, where the
  // set is handed out: a plan that asks more than the instance's sets hold
  // gets a set of its own, never one it would write past.
  if (sets_ != nullptr && floats <= sets_->floats()) {
    set_ = sets_->Take();
    if (set_ != nullptr) {
      floats_ = sets_->floats();
      return set_;
    }
  }
  set_ = NewFloats(floats);
  floats_ = floats;
  owned_ = true;
  return set_;
}

}  // namespace cpu
}  // namespace xla
