#include "networks/cnn_layout.h"

#include <cstdio>
#include <cstdlib>

namespace orvane2 {
namespace {

constexpr int kStreamKernels = 126;

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char text[64];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// The stream-layer kernels are stored as a wavefront of kernel pairs. An up
// pair U(L, n) is the hidden kernel (L, n) and the cross kernel carrying
// stream n up to n + 1 (stream 3 has no upper neighbour: its own 3 -> 3); a
// down pair D(L, n) is the cross kernel n + 1 -> n and then n -> n.
struct StreamKernel {
  bool hidden;
  int layer, from, to;  // `to` unused for hidden kernels
};

void AppendUpPair(int layer, int n, std::vector<StreamKernel>* out) {
  if (layer < 1 || layer > kLayers) return;
  out->push_back({true, layer, n, n});
  out->push_back({false, layer, n, n == 3 ? 3 : n + 1});
}

void AppendDownPair(int layer, int n, std::vector<StreamKernel>* out) {
  if (layer < 1 || layer > kLayers) return;
  out->push_back({false, layer, n + 1, n});
  out->push_back({false, layer, n, n});
}

std::vector<StreamKernel> StreamKernelOrder() {
  std::vector<StreamKernel> order;
  for (int d = 1; d <= 12; ++d) {
    for (int n = 0; n < 4; ++n) AppendUpPair(d - 3 + n, n, &order);
    for (int n = 2; n >= 0; --n) AppendDownPair(d - 3 + n, n, &order);
  }
  return order;
}

// The layer region holds the BNs of the stream layers as a wavefront, not
// layer by layer: after hidden BNs (1, 1), (1, 2) and (1, 0), each state BN
// (L, s) of layers 1 to 8 is followed by hidden BN (L + 1, s), the one its
// stream uses next (once with the aux bias between them), and once all four
// streams have started, stream s runs s layers behind stream 0. The rest of
// BN3 also sits inside the region, and it ends with the variances of the
// layer-9 state BNs for streams 1, 0, 3 and 2. The block fixes this order.
// The bodies do not follow it: they form the coefficients layer by layer,
// hidden BNs 0 to 3 and then state BNs 0 to 3, which changes no value since
// they read every BN by role and a coefficient depends on its variance alone.
// A state BN of layers 1 and 2 keeps all five arrays here; one of layers 3
// to 9 only its variance (the rest lies in the late state region).
enum RegionEntryKind { kHidden, kState, kBn3Rest, kAuxBias };
struct RegionEntry {
  RegionEntryKind kind;
  int layer, stream;
};

constexpr RegionEntry kLayerRegion[] = {
    {kHidden, 1, 1},  {kHidden, 1, 2},  {kHidden, 1, 0}, {kState, 1, 1},  {kHidden, 2, 1},
    {kBn3Rest, 0, 0}, {kHidden, 1, 3},  {kState, 1, 2},  {kHidden, 2, 2}, {kState, 1, 0},
    {kHidden, 2, 0},  {kState, 2, 1},   {kHidden, 3, 1}, {kState, 2, 0},  {kHidden, 3, 0},
    {kState, 3, 0},   {kHidden, 4, 0},  {kState, 1, 3},  {kHidden, 2, 3}, {kState, 2, 2},
    {kHidden, 3, 2},  {kState, 3, 1},   {kHidden, 4, 1}, {kState, 4, 0},  {kHidden, 5, 0},
    {kState, 2, 3},   {kAuxBias, 0, 0}, {kHidden, 3, 3}, {kState, 3, 2},  {kHidden, 4, 2},
    {kState, 4, 1},   {kHidden, 5, 1},  {kState, 5, 0},  {kHidden, 6, 0}, {kState, 3, 3},
    {kHidden, 4, 3},  {kState, 4, 2},   {kHidden, 5, 2}, {kState, 5, 1},  {kHidden, 6, 1},
    {kState, 6, 0},   {kHidden, 7, 0},  {kState, 4, 3},  {kHidden, 5, 3}, {kState, 5, 2},
    {kHidden, 6, 2},  {kState, 6, 1},   {kHidden, 7, 1}, {kState, 7, 0},  {kHidden, 8, 0},
    {kState, 5, 3},   {kHidden, 6, 3},  {kState, 6, 2},  {kHidden, 7, 2}, {kState, 7, 1},
    {kHidden, 8, 1},  {kState, 8, 0},   {kHidden, 9, 0}, {kState, 6, 3},  {kHidden, 7, 3},
    {kState, 7, 2},   {kHidden, 8, 2},  {kState, 8, 1},  {kHidden, 9, 1}, {kState, 7, 3},
    {kHidden, 8, 3},  {kState, 8, 2},   {kHidden, 9, 2}, {kState, 8, 3},  {kHidden, 9, 3},
    {kState, 9, 1},   {kState, 9, 0},   {kState, 9, 3},  {kState, 9, 2},
};

constexpr int kLateStateFirstLayer = 3;

const char* const kBnArrayNames[] = {"variance", "bias", "scale", "shift", "mean_term"};

void CheckLayerStream(int layer, int stream) {
  if (layer < 1 || layer > kLayers || stream < 0 || stream >= kStreams) std::abort();
}
int LayerStream(int layer, int stream) {
  CheckLayerStream(layer, stream);
  return (layer - 1) * kStreams + stream;
}
int LayerFromTo(int layer, int from, int to) {
  CheckLayerStream(layer, from);
  CheckLayerStream(layer, to);
  return ((layer - 1) * kStreams + from) * kStreams + to;
}

}  // namespace

CnnLayout::CnnLayout(const CnnShape& shape)
    : shape_(shape),
      stream_kernel_offset_(kStreamKernels),
      hidden_kernel_index_(kLayers * kStreams, -1),
      cross_kernel_index_(kLayers * kStreams * kStreams, -1),
      hidden_bn_(kLayers * kStreams),
      state_bn_(kLayers * kStreams) {
  const int64_t C = shape.C;
  int64_t at = 0;
  auto place = [&](const std::string& role, int64_t floats) {
    const int64_t offset = at;
    arrays_.push_back({role, offset, floats * 4});
    at += floats * 4;
    return offset;
  };

  // Kernel part: the constant buffers in buffer-table order.
  kernel_offsets_[0] = place("conv1_kernel", 7 * shape.F * shape.C1);
  kernel_offsets_[1] = place("aux_weights", kAuxWidth * 4 * C);
  kernel_offsets_[2] = place("conv2_kernel", 3 * shape.C1 * shape.C2);
  kernel_offsets_[3] = place("conv3_kernel", 3 * shape.C2 * 4 * C);
  kernel_offsets_[4] = place("up1_kernel", 3 * 4 * C * 2 * C);
  kernel_offsets_[5] = place("up2_kernel", 3 * 2 * C * C);
  const std::vector<StreamKernel> order = StreamKernelOrder();
  if (static_cast<int>(order.size()) != kStreamKernels) std::abort();
  for (int j = 0; j < kStreamKernels; ++j) {
    const StreamKernel& k = order[j];
    std::string role;
    if (k.hidden) {
      role = Format("stream_kernel[%d]=hidden(%d,%d)", j, k.layer, k.from);
      hidden_kernel_index_[LayerStream(k.layer, k.from)] = j;
    } else {
      role = Format("stream_kernel[%d]=cross(%d,%d->%d)", j, k.layer, k.from, k.to);
      cross_kernel_index_[LayerFromTo(k.layer, k.from, k.to)] = j;
    }
    stream_kernel_offset_[j] = place(role, 3 * C * C);
  }
  kernel_offsets_[6] = place("output_kernel", 7 * C * shape.K);
  kernel_part_bytes_ = at;

  // Per-channel part. `arrays` says which of the five roles are present.
  auto place_bn = [&](const std::string& name, int64_t channels, const bool(&arrays)[5]) {
    int64_t offsets[5] = {-1, -1, -1, -1, -1};
    for (int r = 0; r < 5; ++r) {
      if (arrays[r]) offsets[r] = place(name + "." + kBnArrayNames[r], channels);
    }
    return BnOffsets{offsets[0], offsets[1], offsets[2], offsets[3], offsets[4]};
  };
  constexpr bool kAll[5] = {true, true, true, true, true};
  constexpr bool kVarianceOnly[5] = {true, false, false, false, false};
  constexpr bool kAllButVariance[5] = {false, true, true, true, true};
  constexpr bool kNoBias[5] = {true, false, true, true, true};

  bn1_ = place_bn("bn1", shape.C1, kAll);
  bn2_ = place_bn("bn2", shape.C2, kAll);
  bn3_.variance = place_bn("bn3", 4 * C, kVarianceOnly).variance;

  for (const RegionEntry& e : kLayerRegion) {
    switch (e.kind) {
      case kHidden:
        hidden_bn_[LayerStream(e.layer, e.stream)] =
            place_bn(Format("hidden_bn(%d,%d)", e.layer, e.stream), C, kAll);
        break;
      case kState: {
        const bool late = e.layer >= kLateStateFirstLayer;
        state_bn_[LayerStream(e.layer, e.stream)] =
            place_bn(Format("state_bn(%d,%d)", e.layer, e.stream), C, late ? kVarianceOnly : kAll);
        break;
      }
      case kBn3Rest: {
        const BnOffsets rest = place_bn("bn3", 4 * C, kAllButVariance);
        bn3_.bias = rest.bias;
        bn3_.scale = rest.scale;
        bn3_.shift = rest.shift;
        bn3_.mean_term = rest.mean_term;
        break;
      }
      case kAuxBias:
        aux_bias_ = place("aux_bias", 4 * C);
        break;
    }
  }

  // Late state region: per stream, layers from 9 down to 3.
  for (int s = 0; s < kStreams; ++s) {
    for (int layer = kLayers; layer >= kLateStateFirstLayer; --layer) {
      const BnOffsets rest = place_bn(Format("state_bn(%d,%d)", layer, s), C, kAllButVariance);
      BnOffsets& bn = state_bn_[LayerStream(layer, s)];
      bn.bias = rest.bias;
      bn.scale = rest.scale;
      bn.shift = rest.shift;
      bn.mean_term = rest.mean_term;
    }
  }

  up1_bn_ = place_bn("up1_bn", 2 * C, kNoBias);
  up2_bn_ = place_bn("up2_bn", C, kNoBias);
  block_bytes_ = at;
}

int64_t CnnLayout::conv1_kernel() const { return kernel_offsets_[0]; }
int64_t CnnLayout::aux_weights() const { return kernel_offsets_[1]; }
int64_t CnnLayout::conv2_kernel() const { return kernel_offsets_[2]; }
int64_t CnnLayout::conv3_kernel() const { return kernel_offsets_[3]; }
int64_t CnnLayout::up1_kernel() const { return kernel_offsets_[4]; }
int64_t CnnLayout::up2_kernel() const { return kernel_offsets_[5]; }
int64_t CnnLayout::output_kernel() const { return kernel_offsets_[6]; }
int64_t CnnLayout::kernel_part_bytes() const { return kernel_part_bytes_; }

int64_t CnnLayout::stream_kernel(int j) const { return stream_kernel_offset_.at(j); }

int64_t CnnLayout::hidden_kernel(int layer, int stream) const {
  return stream_kernel_offset_[hidden_kernel_index_[LayerStream(layer, stream)]];
}

int64_t CnnLayout::cross_kernel(int layer, int from, int to) const {
  const int j = cross_kernel_index_[LayerFromTo(layer, from, to)];
  if (j < 0) std::abort();  // streams more than one apart have no cross kernel
  return stream_kernel_offset_[j];
}

BnOffsets CnnLayout::bn1() const { return bn1_; }
BnOffsets CnnLayout::bn2() const { return bn2_; }
BnOffsets CnnLayout::bn3() const { return bn3_; }
int64_t CnnLayout::aux_bias() const { return aux_bias_; }
BnOffsets CnnLayout::hidden_bn(int layer, int stream) const {
  return hidden_bn_[LayerStream(layer, stream)];
}
BnOffsets CnnLayout::state_bn(int layer, int stream) const {
  return state_bn_[LayerStream(layer, stream)];
}
BnOffsets CnnLayout::up1_bn() const { return up1_bn_; }
BnOffsets CnnLayout::up2_bn() const { return up2_bn_; }

int64_t CnnLayout::block_bytes() const { return block_bytes_; }

const std::vector<ArrayEntry>& CnnLayout::arrays() const { return arrays_; }

const CnnLayout& Cnn1Layout() {
  static const CnnLayout layout(kCnn1Shape);
  return layout;
}

const CnnLayout& Cnn2Layout() {
  static const CnnLayout layout(kCnn2Shape);
  return layout;
}

}  // namespace orvane2
