#pragma once
// A plain double-precision forward pass of CNN1 and CNN2 for the tests:
// straightforward loops, double accumulation, exact 1 / sqrt(variance +
// 0.001) and the exact logistic. It reads the parameters through the block
// layout only; nothing of the library's body, plan or kernels.

#include <cstdint>
#include <vector>

#include "networks/cnn_layout.h"
#include "networks/cnn_shape.h"

namespace orvane2 {
namespace testing {

struct CnnReferenceParams {
  const CnnLayout* layout;
  const float* block;          // the parameter block
  const float* output_tables;  // output_bias, output_scale, output_offset
  bool adds_input_feature0;    // CNN1: channel 0 adds the frame's input feature 0
};

// N x K outputs, frame-major, for an N x F input.
std::vector<double> CnnReferenceForward(const CnnReferenceParams& params, const float* input);

}  // namespace testing
}  // namespace orvane2
