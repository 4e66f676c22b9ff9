#pragma once
// Work splitting that never changes a result: every element is computed by
// one thread in a fixed order, so the bits do not depend on the thread count.

#include <cstdint>
#include <functional>

namespace orvane2 {
namespace make_parameters {

// Runs body(begin, end) over [0, count) in contiguous pieces whose length is
// a multiple of `grain`, one thread per piece (at most 16).
void ParallelFor(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& body);

}  // namespace make_parameters
}  // namespace orvane2
