#pragma once
// Where each array of a CNN parameter block lies, derived from the
// arrangement rules of the block (not typed in), and a typed view over a
// block so bodies read arrays by role.

#include <cstdint>
#include <string>
#include <vector>

#include "networks/cnn_shape.h"

namespace orvane2 {

// Byte offsets of one batch normalisation's arrays; bias is -1 for the two
// tail BNs, which have none.
struct BnOffsets {
  int64_t variance, bias, scale, shift, mean_term;
};

// One array of the block, for the generator and the tests.
struct ArrayEntry {
  std::string role;  // e.g. "conv1_kernel", "hidden_bn(3,1).scale"
  int64_t offset;    // bytes from the block start
  int64_t bytes;
};

class CnnLayout {
 public:
  explicit CnnLayout(const CnnShape& shape);

  const CnnShape& shape() const { return shape_; }

  // Kernel part (byte offsets).
  int64_t conv1_kernel() const;
  int64_t aux_weights() const;
  int64_t conv2_kernel() const;
  int64_t conv3_kernel() const;
  int64_t up1_kernel() const;
  int64_t up2_kernel() const;
  int64_t stream_kernel(int j) const;                   // j = 0 to 125
  int64_t hidden_kernel(int layer, int stream) const;   // layer 1 to 9
  int64_t cross_kernel(int layer, int from, int to) const;
  int64_t output_kernel() const;
  int64_t kernel_part_bytes() const;

  // Per-channel part (byte offsets).
  BnOffsets bn1() const;
  BnOffsets bn2() const;
  BnOffsets bn3() const;  // 4C channels
  int64_t aux_bias() const;
  BnOffsets hidden_bn(int layer, int stream) const;
  BnOffsets state_bn(int layer, int stream) const;
  BnOffsets up1_bn() const;
  BnOffsets up2_bn() const;

  int64_t block_bytes() const;

  // Every array of the block in block order, with its role.
  const std::vector<ArrayEntry>& arrays() const;

 private:
  CnnShape shape_;
  // implementation-defined tables
  std::vector<ArrayEntry> arrays_;
  std::vector<int64_t> stream_kernel_offset_;       // by j
  std::vector<int> hidden_kernel_index_;            // [layer][stream] -> j
  std::vector<int> cross_kernel_index_;             // [layer][from][to] -> j, -1 if none
  BnOffsets bn1_{}, bn2_{}, bn3_{}, up1_bn_{}, up2_bn_{};
  std::vector<BnOffsets> hidden_bn_, state_bn_;     // [layer][stream]
  int64_t aux_bias_ = 0;
  int64_t block_bytes_ = 0;
  int64_t kernel_part_bytes_ = 0;
  int64_t kernel_offsets_[7] = {};  // conv1, aux, conv2, conv3, up1, up2, output
};

const CnnLayout& Cnn1Layout();
const CnnLayout& Cnn2Layout();

// Pointers to one BN's arrays; bias is null for the tail BNs.
struct BnArrays {
  const float* variance;
  const float* bias;
  const float* scale;
  const float* shift;
  const float* mean_term;
  // The same arrays starting `channels` later (a stream's slice of BN3).
  BnArrays Slice(int64_t channels) const;
};

// A CNN parameter set: its block read through its layout, and the output
// tables beside the block.
class CnnParams {
 public:
  CnnParams(const float* block, const float* output_tables, const CnnLayout& layout)
      : block_(block), output_tables_(output_tables), layout_(&layout) {}

  const CnnLayout& layout() const { return *layout_; }
  const float* block() const { return block_; }

  const float* conv1_kernel() const { return At(layout_->conv1_kernel()); }
  const float* aux_weights() const { return At(layout_->aux_weights()); }
  const float* conv2_kernel() const { return At(layout_->conv2_kernel()); }
  const float* conv3_kernel() const { return At(layout_->conv3_kernel()); }
  const float* up1_kernel() const { return At(layout_->up1_kernel()); }
  const float* up2_kernel() const { return At(layout_->up2_kernel()); }
  const float* output_kernel() const { return At(layout_->output_kernel()); }
  const float* hidden_kernel(int layer, int stream) const {
    return At(layout_->hidden_kernel(layer, stream));
  }
  const float* cross_kernel(int layer, int from, int to) const {
    return At(layout_->cross_kernel(layer, from, to));
  }
  const float* aux_bias() const { return At(layout_->aux_bias()); }

  BnArrays bn1() const { return Bn(layout_->bn1()); }
  BnArrays bn2() const { return Bn(layout_->bn2()); }
  BnArrays bn3() const { return Bn(layout_->bn3()); }
  BnArrays hidden_bn(int layer, int stream) const { return Bn(layout_->hidden_bn(layer, stream)); }
  BnArrays state_bn(int layer, int stream) const { return Bn(layout_->state_bn(layer, stream)); }
  BnArrays up1_bn() const { return Bn(layout_->up1_bn()); }
  BnArrays up2_bn() const { return Bn(layout_->up2_bn()); }

  const float* output_bias() const { return output_tables_; }
  const float* output_scale() const { return output_tables_ + layout_->shape().K; }
  const float* output_offset() const { return output_tables_ + 2 * layout_->shape().K; }

 private:
  const float* At(int64_t byte_offset) const { return block_ + byte_offset / 4; }
  BnArrays Bn(const BnOffsets& o) const {
    return BnArrays{At(o.variance), o.bias < 0 ? nullptr : At(o.bias), At(o.scale), At(o.shift),
                    At(o.mean_term)};
  }

  const float* block_;
  const float* output_tables_;
  const CnnLayout* layout_;
};

// The embedded parameter sets.
CnnParams Cnn1Params();
CnnParams Cnn2Params();

}  // namespace orvane2
