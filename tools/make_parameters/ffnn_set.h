#pragma once
// The FFNN's parameter block: He-scaled weights and small uniform biases.

#include <cstdint>
#include <vector>

namespace orvane2 {
namespace make_parameters {

constexpr int64_t kFfnnIn = 615, kFfnnHidden = 2048, kFfnnOut = 1024;

struct FfnnParams {
  // The block in its order: W2, W3, W4, W1, b1, b2, b3, b4.
  std::vector<float> block;
  float* w[4];  // W1 to W4, row-major [in][out]
  float* b[4];  // b1 to b4
  int64_t rows[4] = {kFfnnIn, kFfnnHidden, kFfnnHidden, kFfnnHidden};
  int64_t cols[4] = {kFfnnHidden, kFfnnHidden, kFfnnHidden, kFfnnOut};
};

void MakeFfnn(FfnnParams* p);

// Prints, per layer, how many units are active on one block of ordinary
// input and how large their outputs are.
void FfnnStats(const FfnnParams& p);

}  // namespace make_parameters
}  // namespace orvane2
