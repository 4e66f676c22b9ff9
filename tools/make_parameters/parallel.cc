/*
 * Runs a body over grain-aligned contiguous pieces of an index range: the calling thread takes the
 * first piece and new threads take the others, all joined before return.
 */
#include "tools/make_parameters/parallel.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace orvane2 {
namespace make_parameters {
namespace {

int ThreadCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(std::min(n, 16u));
}

}  // namespace

void ParallelFor(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& body) {
  // Count 100 with grain 8 starts at most 13 threads; count 0 gives none and a single body(0, 0).
  const int64_t threads = std::min<int64_t>(ThreadCount(), (count + grain - 1) / grain);
  if (threads <= 1) {
    body(0, count);
    return;
  }
  int64_t piece = (count + threads - 1) / threads;
  // Rounding up to whole grains can leave fewer pieces than threads: count 100 and grain 30 give
  // pieces of 30, so four run.
  piece = (piece + grain - 1) / grain * grain;
  std::vector<std::thread> workers;
  for (int64_t begin = piece; begin < count; begin += piece) {
    workers.emplace_back(body, begin, std::min(count, begin + piece));
  }
  body(0, std::min(count, piece));
  for (std::thread& w : workers) w.join();
}

}  // namespace make_parameters
}  // namespace orvane2
