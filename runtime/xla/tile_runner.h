#pragma once
// Runs the tiles of one product on a thread-pool device, the calling thread
// taking part. It knows nothing of products: a tile is an index handed to a
// function, with the scratch set of the thread that runs it.

#include <cstdint>
#include <memory>

namespace Eigen {
struct ThreadPoolDevice;
}

namespace xla {
namespace cpu {

class ScratchSets;
class ScratchLease;

// Computes tile `tile` of the product described by `ctx`; a tile that copies
// takes the participant's scratch set from `scratch` (the set stays with the
// participant for its whole stay, and tiles that copy nothing never touch
// the instance's sets). False when the inner kernel failed on it. It may
// also throw.
using TileFn = bool (*)(const void* ctx, int64_t tile, ScratchLease& scratch);

// The divisions of one instance. Each product opens a division in one of
// its kConcurrentRuns slots, one per network, so that the three networks of
// an instance divide at once.
class TileRunner {
 public:

  explicit TileRunner(ScratchSets* scratch);
  ~TileRunner();
  TileRunner(const TileRunner&) = delete;
  TileRunner& operator=(const TileRunner&) = delete;

  // The parallel form of
  //   for (t = 0; t < tiles; ++t) if (!fn(ctx, t, lease)) return false;
  //   return true;
  // spread over the calling thread and up to min(device threads,
  // kMaxTilesPerPlan) - 1 of the device's pool threads. It returns when
  // every tile that started has finished. After the first failure or
  // exception no further tile starts; the division is drained, never left
  // with work in flight, and the failure is reported here rather than
  // thrown. When every slot is taken (more concurrent callers than
  // networks), the caller runs every tile itself.
  bool Run(const Eigen::ThreadPoolDevice& device, int64_t tiles, TileFn fn, const void* ctx);

  // The same loop on the calling thread alone, with a set from `scratch`.
  static bool RunAlone(ScratchSets* scratch, int64_t tiles, TileFn fn, const void* ctx);

  struct Slot;

 private:
  std::unique_ptr<Slot[]> slots_;
  ScratchSets* scratch_;
};

}  // namespace cpu
}  // namespace xla
