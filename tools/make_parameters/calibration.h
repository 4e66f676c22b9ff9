#pragma once
// The convolutional networks' forward pass in plain float, written for the
// generator alone: it calibrates every batch normalisation on the values it
// normalises, fits the output convolution, and counts dead ReLU outputs for
// the statistics.

#include <cstdint>
#include <string>
#include <vector>

#include "networks/cnn_layout.h"

namespace orvane2 {
namespace make_parameters {

// Frames x channels, row-major.
struct Tensor {
  Tensor() = default;
  Tensor(int64_t f, int64_t c) : frames(f), channels(c), data(f * c, 0.0f) {}
  float* row(int64_t t) { return data.data() + t * channels; }
  const float* row(int64_t t) const { return data.data() + t * channels; }
  int64_t frames = 0, channels = 0;
  std::vector<float> data;
};

// How many of a stage's ReLU outputs were zero, of how many.
struct StageCount {
  std::string name;
  int64_t zeros = 0, total = 0;
};

class CnnPass {
 public:
  // With `calibrate`, every BN's variance and mean term are set from the
  // values it normalises, in the order of the computation, before it is
  // applied.
  CnnPass(const CnnLayout& layout, float* block, bool calibrate)
      : layout_(layout), shape_(layout.shape()), block_(block), calibrate_(calibrate) {}

  // Returns the output-convolution result, N x K; keeps the second upsampled
  // activation for FitOutputKernel.
  Tensor Run(const float* input, int64_t frames);

  // Centres every output channel of the output convolution on the last input
  // and scales it to standard deviation `target`, by changing the kernel.
  void FitOutputKernel(float target);

  const std::vector<StageCount>& stages() const { return stages_; }

 private:
  float* At(int64_t offset) const { return block_ + offset / 4; }
  StageCount& Stage(const std::string& name);
  static float Coefficient(float variance);
  void PlainBn(const BnOffsets& bn, Tensor* x, const std::string& stage);
  void StateUpdate(const BnOffsets& bn, const Tensor& p, Tensor* state, const std::string& stage);

  const CnnLayout& layout_;
  const CnnShape shape_;
  float* block_;
  bool calibrate_;
  std::vector<StageCount> stages_;
  Tensor last_activation_;
};

}  // namespace make_parameters
}  // namespace orvane2
