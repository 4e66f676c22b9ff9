/*
 * Default RunIds take successive values of one atomic, process-wide counter, starting at 0.
 */
#include "runtime/xla/executable_run_options.h"

#include <atomic>

namespace xla {

RunId::RunId() {
  static std::atomic<int64_t> counter{0};
  data_ = counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace xla
