#pragma once
// Where every tensor and coefficient vector of a CNN run lives: a table of
// (name, buffer, offset, bytes, first step, last step) per network, built at
// compile time from the shape. The body reads addresses from it; a test
// checks that tensors alive at the same step never share bytes.

#include <array>
#include <cstdint>
#include <string>

#include "networks/cnn_shape.h"

namespace orvane2 {

// The two ways the networks turn the output-convolution result into their
// output. CNN1 maps in two passes through a scratch array of logistics and
// adds input feature 0 to channel 0; CNN2 maps in one pass, four channels at
// a time, reading the convolution result from the arena.
enum class CnnOutputMapping { kCnn1, kCnn2 };

// The steps of a body in the order it runs them; a tensor is live from the
// first step that writes it to the last step that reads it.
namespace cnn_step {
inline constexpr int kGather = 0;
inline constexpr int kAuxProduct = 1;
inline constexpr int kConv1 = 2;
inline constexpr int kBn1 = 3;
inline constexpr int kConv2 = 4;
inline constexpr int kBn2 = 5;
inline constexpr int kConv3 = 6;
inline constexpr int kBn3Coefficients = 7;
inline constexpr int kInitialStates = 8;
// Each stream layer takes three steps.
constexpr int Hidden(int layer) { return kInitialStates + 1 + 3 * (layer - 1); }
constexpr int Cross(int layer) { return Hidden(layer) + 1; }
constexpr int Update(int layer) { return Hidden(layer) + 2; }
// The last layer's updates run inside the concatenation.
inline constexpr int kConcat = Update(kLayers);
inline constexpr int kUp1 = kConcat + 1;
inline constexpr int kUp1Bn = kConcat + 2;
inline constexpr int kUp2 = kConcat + 3;
inline constexpr int kUp2Bn = kConcat + 4;
inline constexpr int kOutputConv = kConcat + 5;
inline constexpr int kLogistic = kConcat + 6;  // CNN2: logistic and range
inline constexpr int kRangeMap = kConcat + 7;  // mapping in one pass
inline constexpr int kResult = kConcat + 8;
inline constexpr int kCount = kResult + 1;
}  // namespace cnn_step

// The ten cross pairs of a layer, from -> to, grouped by target stream and by
// source within a target. This is the order in which the body runs a layer's
// cross convolutions and in which the cross outputs take their places in the
// plan; each output depends only on its hidden activation and kernel, so any
// order gives the same bits. It is not the order of the parameter block,
// which holds a layer's cross kernels the other way round (3 -> 3 first,
// 0 -> 0 last) and scattered through the stream-kernel wavefront among the
// hidden kernels and other layers' kernels. The body looks each kernel up by
// (layer, from, to) through the layout, so the two orders need not agree.
struct CrossPair {
  int from, to;
};
inline constexpr CrossPair kCrossPairs[10] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 1},
                                              {1, 2}, {2, 2}, {3, 2}, {2, 3}, {3, 3}};
constexpr int CrossIndex(int from, int to) {
  for (int i = 0; i < 10; ++i) {
    if (kCrossPairs[i].from == from && kCrossPairs[i].to == to) return i;
  }
  return -1;
}

enum class CnnTensor : int {
  kOutput,  // N x K; first, so that it takes offset 0 of the output buffer
  kAuxInput,
  kAuxProduct,
  kConv1Out,
  kAct1,
  kConv2Out,
  kAct2,
  kConv3Out,
  kState0,                 // four streams, updated in place layer by layer
  kHidden0 = kState0 + 4,  // four hidden activations of the current layer
  kCross0 = kHidden0 + 4,  // ten cross outputs, in kCrossPairs order
  kConcat = kCross0 + 10,
  kUp1Out,
  kUp1Act,
  kUp2Out,
  kUp2Act,
  kOutputConv,  // N x K output-convolution result
  kSigma,       // CNN1 only: N x K logistics between the two mapping passes
  kCoefBn1,
  kCoefBn2,
  kCoefBn3,
  kCoefHidden,  // reused by every hidden BN
  kCoefState,   // reused by the state BNs of layers 1 to 8
  kCoefLast,    // 4C: the four layer-9 state BNs side by side
  kCoefUp1,
  kCoefUp2,
  kCount
};
inline constexpr int kNumCnnTensors = static_cast<int>(CnnTensor::kCount);

constexpr CnnTensor StateTensor(int stream) {
  return static_cast<CnnTensor>(static_cast<int>(CnnTensor::kState0) + stream);
}
constexpr CnnTensor HiddenTensor(int stream) {
  return static_cast<CnnTensor>(static_cast<int>(CnnTensor::kHidden0) + stream);
}
constexpr CnnTensor CrossTensor(int from, int to) {
  return static_cast<CnnTensor>(static_cast<int>(CnnTensor::kCross0) + CrossIndex(from, to));
}

enum class CnnBuffer : uint8_t {
  kNone,  // not used by this network
  kArena,
  kOutput,
};

struct CnnPlanEntry {
  const char* name;
  CnnBuffer buffer;
  int64_t offset;  // bytes from the buffer's start
  int64_t bytes;
  int first_step;  // cnn_step values
  int last_step;
};

struct CnnPlan {
  CnnOutputMapping mapping;
  int64_t arena_bytes;   // size of the activation arena
  int64_t output_bytes;  // size of the output buffer
  std::array<CnnPlanEntry, kNumCnnTensors> entries;

  constexpr const CnnPlanEntry& operator[](CnnTensor t) const {
    return entries[static_cast<int>(t)];
  }
  // Highest byte in use of one buffer.
  constexpr int64_t PeakBytes(CnnBuffer buffer) const {
    int64_t peak = 0;
    for (const CnnPlanEntry& e : entries) {
      if (e.buffer == buffer && e.offset + e.bytes > peak) peak = e.offset + e.bytes;
    }
    return peak;
  }
};

// Every placed offset is a multiple of this.
inline constexpr int64_t kCnnPlanAlign = 64;

const CnnPlan& Cnn1Plan();
const CnnPlan& Cnn2Plan();

// The plan as a table and as a picture of each buffer over the steps, for
// people reading it.
std::string DescribeCnnPlan(const CnnPlan& plan);

}  // namespace orvane2
