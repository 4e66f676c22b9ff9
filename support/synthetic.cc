#include "support/synthetic.h"

#include <cmath>
#include <vector>

namespace orvane2 {
namespace synthetic {

uint64_t Rng::NextU64() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

float Rng::Uniform(float lo, float hi) {
  // 24 random bits give every float in [0, 1) exactly.
  const float u = static_cast<float>(NextU64() >> 40) * (1.0f / 16777216.0f);
  return lo + (hi - lo) * u;
}

float Rng::Normal() {
  float s = 0.0f;
  for (int i = 0; i < 12; ++i) s += Uniform(0.0f, 1.0f);
  return s - 6.0f;
}

void FillOrdinaryInput(float* out, int64_t frames, int64_t features, uint64_t seed) {
  // Each feature follows a slow random walk pulled back to its own mean, so
  // neighbouring frames are correlated the way acoustic frames are.
  Rng rng(seed);
  std::vector<float> mean(features), value(features);
  for (int64_t f = 0; f < features; ++f) {
    mean[f] = rng.Uniform(-0.5f, 0.5f);
    value[f] = mean[f] + 0.6f * rng.Normal();
  }
  for (int64_t n = 0; n < frames; ++n) {
    for (int64_t f = 0; f < features; ++f) {
      value[f] = mean[f] + 0.9f * (value[f] - mean[f]) + 0.3f * rng.Normal();
      out[n * features + f] = value[f];
    }
  }
}

}  // namespace synthetic
}  // namespace orvane2
