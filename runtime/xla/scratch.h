#pragma once
// The scratch memory of one instance: one set per thread that can take part
// in its products at once, made with the instance and freed with it, so
// that no run allocates. A participant in a division holds one set while it
// computes tiles; the tile copies weight panels (and, for the few-row
// kernel, rows of A) into it.

#include <atomic>
#include <cstdint>

namespace xla {
namespace cpu {

// How many runs of one instance divide their products at once: one per
// network, since a network runs once at a time.
constexpr int kConcurrentRuns = 3;

// How many sets an instance of `threads` pool threads needs: every thread
// of its pool and the callers of its (at most kConcurrentRuns) runs, but no
// more than kConcurrentRuns divisions of at most kMaxTilesPerPlan
// participants each.
int64_t ScratchSetsFor(int64_t threads);

class ScratchSets {
 public:
  // Throws std::bad_alloc, having kept nothing, when memory runs out.
  ScratchSets(int64_t sets, int64_t floats);
  ~ScratchSets();
  ScratchSets(const ScratchSets&) = delete;
  ScratchSets& operator=(const ScratchSets&) = delete;

  int64_t sets() const { return sets_; }
  int64_t floats() const { return floats_; }
  // A free set (64-byte aligned), or null when every set is taken.
  float* Take();
  void Give(float* set);
  // Whether `p` lies in one of the sets (for tests).
  bool Holds(const void* p) const;

 private:
  static constexpr int64_t kMaxSets = 64;
  float* block_ = nullptr;
  int64_t sets_ = 0, floats_ = 0;
  std::atomic<uint64_t> free_{0};  // bit i: set i is free
};

// The set one participant uses for the length of its stay in a division:
// taken from the instance's sets when a tile first needs it, or made for
// the occasion when all are taken, which only callers beyond the instance's
// concurrent runs can cause, or when the instance's sets are smaller than
// the tile asks, which no plan of this process does (the sets are sized
// for the most any plan asks), or when there are no sets at all (a device
// that is not an instance's).
class ScratchLease {
 public:
  explicit ScratchLease(ScratchSets* sets) : sets_(sets) {}
  ~ScratchLease();
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  // A set of at least `floats` floats (64-byte aligned), kept for the rest
  // of the stay; null when `floats` is 0. May throw std::bad_alloc when it
  // has to make one.
  float* Get(int64_t floats);
  // Floats in the set held, 0 when none is.
  int64_t floats() const { return floats_; }
  // Whether the set held was made for this lease rather than taken from
  // the instance's (for tests).
  bool made() const { return owned_; }

 private:
  void Release();

  ScratchSets* sets_;
  float* set_ = nullptr;
  int64_t floats_ = 0;
  bool owned_ = false;
};

}  // namespace cpu
}  // namespace xla
