#pragma once
// A convolutional network's parameter block: He-scaled kernels and uniform
// BN scales, shifts and biases, then batch normalisation calibrated and the
// output convolution fitted on an ordinary input.

#include <cstdint>
#include <vector>

#include "networks/cnn_layout.h"

namespace orvane2 {
namespace make_parameters {

struct CnnSet {
  const char* name;
  const CnnLayout& layout;
  uint64_t seed;
  int64_t calibration_frames;
};

// Fills `block` with the whole parameter block of `set`.
void FillCnnBlock(const CnnSet& set, std::vector<float>* block);

// Runs the network again on a fresh ordinary input of full length and prints
// how many ReLU outputs are zero per stage and how the logistic of each
// output channel (output bias `tables` added) spreads; `channels` are shown
// one by one.
void CnnStats(const CnnSet& set, std::vector<float>* block, const std::vector<float>& tables,
              const std::vector<int>& channels);

}  // namespace make_parameters
}  // namespace orvane2
