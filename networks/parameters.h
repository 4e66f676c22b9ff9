#pragma once
// The parameter set embedded in the library as read-only data. Each block
// starts at a multiple of 64 bytes and is read in place, never copied.

#include <cstddef>

extern "C" {
extern const float orvane2_ffnn_block[];
extern const float orvane2_cnn1_block[];
extern const float orvane2_cnn2_block[];
// output_bias, output_scale, output_offset: K floats each.
extern const float orvane2_cnn1_output_tables[];
extern const float orvane2_cnn2_output_tables[];
}

namespace orvane2 {

// Sizes in bytes of the five files of a parameter set.
inline constexpr size_t kFfnnBlockBytes = 47009792;
inline constexpr size_t kCnn1BlockBytes = 28131840;
inline constexpr size_t kCnn2BlockBytes = 179557376;
inline constexpr size_t kCnn1OutputTableBytes = 3 * 6 * 4;
inline constexpr size_t kCnn2OutputTableBytes = 3 * 71 * 4;

}  // namespace orvane2
