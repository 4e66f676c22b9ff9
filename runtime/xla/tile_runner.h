#pragma once
// Runs the tiles of one product on a thread-pool device, the calling thread
// taking part. It knows nothing of products: a tile is an index handed to a
// function.

#include <cstdint>

namespace Eigen {
struct ThreadPoolDevice;
}

namespace xla {
namespace cpu {

// Computes tile `tile` of the product described by `ctx`; false when the
// inner kernel failed on it. It may also throw.
using TileFn = bool (*)(const void* ctx, int64_t tile);

// Runs fn(ctx, t) for every t < tiles, spread over the device's threads, and
// returns when every tile that started has finished. True when all of them
// succeeded. After the first failure or exception no further tile starts;
// the division is drained, never left with work in flight, and the failure
// is reported here rather than thrown.
bool RunTiles(const Eigen::ThreadPoolDevice& device, int64_t tiles, TileFn fn, const void* ctx);

// Prints the runtime's failed-check line for a missing thread pool and aborts.
[[noreturn]] void FailMissingThreadPool(const char* source, int line);

}  // namespace cpu
}  // namespace xla
