#pragma once
// Deterministic pseudo-random data: the synthetic parameter set, the host
// tool's built-in inputs, test inputs. The same seed gives the same bits on
// every machine and build (integer arithmetic only, then one conversion).

#include <cstddef>
#include <cstdint>

namespace orvane2 {
namespace synthetic {

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t NextU64();                    // SplitMix64
  float Uniform(float lo, float hi);     // [lo, hi)
  float Normal();                        // approximately N(0, 1): sum of 12 uniforms - 6

 private:
  uint64_t state_;
};

// An "ordinary" network input: frames x features, values that vary smoothly
// over frames and lie mostly within [-2, 2], as acoustic features would.
void FillOrdinaryInput(float* out, int64_t frames, int64_t features, uint64_t seed);

}  // namespace synthetic
}  // namespace orvane2
