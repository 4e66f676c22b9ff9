#pragma once
// The sizes of the two convolutional networks, which share one topology.

#include <cstdint>

namespace orvane2 {

struct CnnShape {
  int64_t N;   // input frames
  int64_t F;   // features per input frame
  int64_t P;   // leading features the aux input skips
  int64_t T;   // stream steps, N / 4
  int64_t C;   // stream width
  int64_t C1;  // conv1 width
  int64_t C2;  // conv2 width, 4C
  int64_t K;   // output channels
};

inline constexpr int kStreams = 4;
inline constexpr int kLayers = 9;
inline constexpr int64_t kAuxWidth = 4096;

inline constexpr CnnShape kCnn1Shape{1000, 1030, 6, 250, 64, 512, 256, 6};
inline constexpr CnnShape kCnn2Shape{800, 1036, 12, 200, 256, 1024, 1024, 71};

}  // namespace orvane2
