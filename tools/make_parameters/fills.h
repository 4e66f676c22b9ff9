#pragma once
// Seeded fills of parameter arrays: the same bits on every machine and for
// every thread count.

#include <cstdint>
#include <vector>

namespace orvane2 {
namespace make_parameters {

// One array to fill.
struct FillJob {
  enum Kind { kNormal, kUniform, kConstant } kind;
  float a, b;  // normal: standard deviation a; uniform: [a, b]; constant: a
  float* data;
  int64_t count;
};

// Fills the arrays of `jobs` from the seed `set`. An array's values depend
// on the set, its position in `jobs` and its own job only.
void RunFillJobs(uint64_t set, const std::vector<FillJob>& jobs);

// He-style standard deviation gain / sqrt(fan_in), correctly rounded.
float StdDev(double gain_squared, int64_t fan_in);

}  // namespace make_parameters
}  // namespace orvane2
