#include "runtime/xla/scratch.h"

#include <algorithm>
#include <new>

#include "runtime/xla/few_row_gemm.h"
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

int64_t ScratchFloatsFor(const Kernels& kernels) {
  int64_t floats = 0;
  if (kernels.onednn && !kernels.avx512) floats = kPanelFloats;
  if (kernels.few_rows != FewRowIsa::kNone) floats = std::max(floats, FewRowScratchFloats());
  return floats;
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

ScratchLease::~ScratchLease() {
  if (set_ == nullptr) return;
  if (owned_) {
    ::operator delete(set_, kAlignment);
  } else {
    sets_->Give(set_);
  }
}

float* ScratchLease::Get() {
  if (set_ != nullptr || sets_ == nullptr || sets_->floats() == 0) return set_;
  set_ = sets_->Take();
  if (set_ == nullptr) {
    set_ = NewFloats(sets_->floats());
    owned_ = true;
  }
  return set_;
}

}  // namespace cpu
}  // namespace xla
