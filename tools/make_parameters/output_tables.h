#pragma once
// The convolutional networks' output tables: output_bias, output_scale and
// output_offset, K floats each, in that order.

#include <vector>

namespace orvane2 {
namespace make_parameters {

// All of CNN1's values are the voice's fixed ones.
std::vector<float> Cnn1OutputTables();

// CNN2's fixed rows exactly, the other channels drawn inside the bounds of
// their channel group.
std::vector<float> Cnn2OutputTables();

}  // namespace make_parameters
}  // namespace orvane2
