// The role-to-offset tables of the two CNN parameter blocks: the offsets the
// block format fixes, and the structure every block must have.

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "networks/cnn_layout.h"

namespace orvane2 {
namespace {

// Offsets in bytes that the block format states outright, per network.
struct Quoted {
  const char* name;
  const CnnLayout& (*layout)();
  int64_t block, kernel_part;
  int64_t conv1, aux, conv2, conv3, up1, up2, stream0, stream_stride, output;
  int64_t bn1, bn2, bn3_variance, layer_region, layer_region_bytes, late_state, late_state_bytes,
      up1_bn, up2_bn;
  int64_t bn3_bias, last_late_state;
  // Sizes of the constant buffers in buffer-table order, stream kernels once.
  std::vector<int64_t> constant_sizes;  // conv1, aux, conv2, conv3, up1, up2, stream, output
};

void PrintTo(const Quoted& q, std::ostream* os) { *os << q.name; }

// clang-format off
const Quoted kQuoted[] = {
    {"CNN1", Cnn1Layout,
     /* block, kernel part */ 28131840, 28015104,
     /* conv1, aux, conv2, conv3, up1, up2 */ 0, 14766080, 18960384, 20533248, 21319680, 21712896,
     /* stream kernel 0, stride, output */ 21811200, 49152, 28004352,
     /* bn1, bn2, bn3 variance */ 28015104, 28025344, 28030464,
     /* layer region, its bytes, late state region, its bytes */ 28031488, 68608, 28100096, 28672,
     /* up1 bn, up2 bn */ 28128768, 28130816,
     /* bn3 bias, state bn (3,3) mean term */ 28037888, 28128512,
     {14766080, 4194304, 1572864, 786432, 393216, 98304, 49152, 10752}},
    {"CNN2", Cnn2Layout,
     /* block, kernel part */ 179557376, 179110912,
     /* conv1, aux, conv2, conv3, up1, up2 */ 0, 29704192, 46481408, 59064320, 71647232, 77938688,
     /* stream kernel 0, stride, output */ 79511552, 786432, 178601984,
     /* bn1, bn2, bn3 variance */ 179110912, 179131392, 179151872,
     /* layer region, its bytes, late state region, its bytes */ 179155968, 274432, 179430400, 114688,
     /* up1 bn, up2 bn */ 179545088, 179553280,
     /* bn3 bias, state bn (3,3) mean term */ 179181568, 179544064,
     {29704192, 16777216, 12582912, 12582912, 6291456, 1572864, 786432, 508928}},
};
// clang-format on

class LayoutTest : public ::testing::TestWithParam<Quoted> {
 protected:
  const CnnLayout& layout() const { return GetParam().layout(); }
  int64_t C() const { return layout().shape().C; }

  // Role name -> offset, from the listing.
  std::map<std::string, int64_t> RoleOffsets() const {
    std::map<std::string, int64_t> roles;
    for (const ArrayEntry& a : layout().arrays()) {
      EXPECT_TRUE(roles.emplace(a.role, a.offset).second) << "duplicate role " << a.role;
    }
    return roles;
  }
};

TEST_P(LayoutTest, KernelPartOffsets) {
  const Quoted& q = GetParam();
  const CnnLayout& l = layout();
  EXPECT_EQ(l.block_bytes(), q.block);
  EXPECT_EQ(l.kernel_part_bytes(), q.kernel_part);
  EXPECT_EQ(l.conv1_kernel(), q.conv1);
  EXPECT_EQ(l.aux_weights(), q.aux);
  EXPECT_EQ(l.conv2_kernel(), q.conv2);
  EXPECT_EQ(l.conv3_kernel(), q.conv3);
  EXPECT_EQ(l.up1_kernel(), q.up1);
  EXPECT_EQ(l.up2_kernel(), q.up2);
  for (int j = 0; j < 126; ++j) EXPECT_EQ(l.stream_kernel(j), q.stream0 + q.stream_stride * j);
  EXPECT_EQ(l.output_kernel(), q.output);
  EXPECT_EQ(l.output_kernel() + q.constant_sizes.back(), q.kernel_part);
}

// The stream kernels stand as a wavefront of up/down pairs; these positions
// pin the pattern (the first pairs, the first kernel of stream 0, the end).
TEST_P(LayoutTest, StreamKernelIdentities) {
  const CnnLayout& l = layout();
  struct Case {
    int j;
    bool hidden;
    int layer, from, to;
  };
  const Case cases[] = {
      {0, true, 1, 3, 0},
      {1, false, 1, 3, 3},
      {2, true, 1, 2, 0},
      {3, false, 1, 2, 3},
      {4, true, 2, 3, 0},
      {5, false, 2, 3, 3},
      {6, false, 1, 3, 2},
      {7, false, 1, 2, 2},
      {8, true, 1, 1, 0},
      {18, true, 1, 0, 0},
      {122, true, 9, 0, 0},
      {123, false, 9, 0, 1},
      {124, false, 9, 1, 0},
      {125, false, 9, 0, 0},
      // Worked by hand from the pair rule where two down pairs meet (d = 3):
      // D(2, 2) comes before D(1, 1).
      {9, false, 1, 1, 2},
      {13, false, 3, 3, 3},
      {14, false, 2, 3, 2},
      {15, false, 2, 2, 2},
      {16, false, 1, 2, 1},
      {17, false, 1, 1, 1},
      {19, false, 1, 0, 1},
  };
  for (const Case& c : cases) {
    const int64_t offset =
        c.hidden ? l.hidden_kernel(c.layer, c.from) : l.cross_kernel(c.layer, c.from, c.to);
    EXPECT_EQ(offset, l.stream_kernel(c.j)) << "j = " << c.j;
  }
  EXPECT_EQ(l.arrays()[6].role, "stream_kernel[0]=hidden(1,3)");
  EXPECT_EQ(l.arrays()[7].role, "stream_kernel[1]=cross(1,3->3)");
}

// Each of the 36 hidden and 90 cross kernels has its own position.
TEST_P(LayoutTest, EveryStreamKernelOnce) {
  const CnnLayout& l = layout();
  std::set<int64_t> seen;
  int count = 0;
  for (int layer = 1; layer <= 9; ++layer) {
    for (int n = 0; n < 4; ++n) {
      seen.insert(l.hidden_kernel(layer, n));
      ++count;
      for (int s = n - 1; s <= n + 1; ++s) {
        if (s < 0 || s > 3) continue;
        seen.insert(l.cross_kernel(layer, n, s));
        ++count;
      }
    }
  }
  EXPECT_EQ(count, 126);
  ASSERT_EQ(seen.size(), 126u);
  EXPECT_EQ(*seen.begin(), l.stream_kernel(0));
  EXPECT_EQ(*seen.rbegin(), l.stream_kernel(125));
}

TEST_P(LayoutTest, PerChannelGroups) {
  const Quoted& q = GetParam();
  const CnnLayout& l = layout();
  EXPECT_EQ(l.bn1().variance, q.bn1);
  EXPECT_EQ(l.bn2().variance, q.bn2);
  EXPECT_EQ(l.bn3().variance, q.bn3_variance);
  EXPECT_EQ(l.hidden_bn(1, 1).variance, q.layer_region);  // the layer region's first array
  EXPECT_EQ(l.state_bn(9, 0).bias, q.late_state);         // the late region's first array
  EXPECT_EQ(l.state_bn(9, 2).variance + 4 * C(), q.late_state);
  EXPECT_EQ(q.late_state - q.layer_region, q.layer_region_bytes);
  EXPECT_EQ(q.up1_bn - q.late_state, q.late_state_bytes);
  EXPECT_EQ(l.state_bn(3, 3).mean_term, q.last_late_state);
  EXPECT_EQ(l.state_bn(3, 3).mean_term + 4 * C(), q.up1_bn);
  EXPECT_EQ(l.up1_bn().variance, q.up1_bn);
  EXPECT_EQ(l.up2_bn().variance, q.up2_bn);
  EXPECT_EQ(l.up2_bn().mean_term + 4 * C(), q.block);

  // BN3's other arrays sit inside the layer region, apart from its variance.
  EXPECT_EQ(l.bn3().bias, q.bn3_bias);
  EXPECT_EQ(l.bn3().scale, q.bn3_bias + 16 * C());
  EXPECT_EQ(l.bn3().mean_term, q.bn3_bias + 48 * C());
  // Stream 3's slice of BN3's bias starts 3C floats in.
  const int64_t stream3_bias = l.bn3().bias + 3 * C() * 4;
  if (q.name == std::string("CNN1")) {
    EXPECT_EQ(stream3_bias, 28038656);
    EXPECT_EQ(l.aux_bias(), 28064512);
  }
  // The aux bias follows state BN (2, 3) directly.
  EXPECT_EQ(l.aux_bias(), l.state_bn(2, 3).mean_term + 4 * C());

  // The layer region ends with the variances of the layer-9 state BNs for
  // streams 1, 0, 3 and 2 (the bodies form those coefficients for streams 0
  // to 3; the block's order is its own).
  const int last_four[] = {1, 0, 3, 2};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(l.state_bn(9, last_four[i]).variance, q.late_state - (4 - i) * 4 * C()) << i;
  }
  if (q.name == std::string("CNN1")) {
    EXPECT_EQ(l.state_bn(9, 1).variance, 28099072);
    EXPECT_EQ(l.state_bn(9, 2).variance, 28099840);
  }

  // The tail BNs have four arrays, every other BN five.
  EXPECT_EQ(l.up1_bn().bias, -1);
  EXPECT_EQ(l.up2_bn().bias, -1);
  EXPECT_GE(l.bn3().bias, 0);
  EXPECT_GE(l.state_bn(5, 2).bias, 0);
}

// Array r of state BN (L, s) in the late region is number 28 s + 4 (9 - L) + r.
TEST_P(LayoutTest, LateStateRegionRule) {
  const Quoted& q = GetParam();
  const CnnLayout& l = layout();
  for (int s = 0; s < 4; ++s) {
    for (int layer = 3; layer <= 9; ++layer) {
      const BnOffsets bn = l.state_bn(layer, s);
      const int64_t base = q.late_state + 4 * C() * (28 * s + 4 * (9 - layer));
      EXPECT_EQ(bn.bias, base);
      EXPECT_EQ(bn.scale, base + 4 * C());
      EXPECT_EQ(bn.shift, base + 8 * C());
      EXPECT_EQ(bn.mean_term, base + 12 * C());
      EXPECT_LT(bn.variance, q.late_state);
      EXPECT_GE(bn.variance, q.layer_region);
    }
  }
}

// Apart from BN3 and the late state BNs, a BN's arrays follow its variance
// directly in the order bias, scale, shift, mean term.
TEST_P(LayoutTest, BnArraysFollowTheirVariance) {
  const CnnLayout& l = layout();
  auto expect_five = [](const BnOffsets& bn, int64_t bytes, const std::string& what) {
    EXPECT_EQ(bn.bias, bn.variance + bytes) << what;
    EXPECT_EQ(bn.scale, bn.variance + 2 * bytes) << what;
    EXPECT_EQ(bn.shift, bn.variance + 3 * bytes) << what;
    EXPECT_EQ(bn.mean_term, bn.variance + 4 * bytes) << what;
  };
  const Quoted& q = GetParam();
  expect_five(l.bn1(), 4 * l.shape().C1, "bn1");
  expect_five(l.bn2(), 4 * l.shape().C2, "bn2");
  for (int layer = 1; layer <= 9; ++layer) {
    for (int n = 0; n < 4; ++n) {
      expect_five(l.hidden_bn(layer, n), 4 * C(), "hidden");
      if (layer <= 2) expect_five(l.state_bn(layer, n), 4 * C(), "state");
    }
  }
  for (const BnOffsets& bn : {l.up1_bn(), l.up2_bn()}) {
    const int64_t bytes = bn.scale - bn.variance;
    EXPECT_EQ(bn.shift, bn.scale + bytes);
    EXPECT_EQ(bn.mean_term, bn.shift + bytes);
  }
  EXPECT_EQ(l.up1_bn().scale - l.up1_bn().variance, 8 * C());
  EXPECT_EQ(l.up2_bn().scale - l.up2_bn().variance, 4 * C());
  EXPECT_EQ(l.up2_bn().variance, q.up1_bn + 32 * C());
}

// The variances stand in the block's fixed order: the front's three, then a
// wavefront over the stream layers in which each state brings the variance of
// the state BN that forms it (none for the initial states) and then that of
// its stream's next hidden BN, then the layer-9 state BNs and the tail's two.
// This is not the order in which the bodies form the coefficients, which is
// layer by layer (hidden BNs 0 to 3, then state BNs 0 to 3); they read each
// BN by role.
TEST_P(LayoutTest, VariancesFollowTheStreamWavefront) {
  const CnnLayout& l = layout();
  // (stream, layer) of the states in wavefront order; stream s runs s layers
  // behind stream 0 once all four have started.
  const int states[][2] = {{1, 0}, {2, 0}, {0, 0}, {1, 1}, {3, 0}, {2, 1}, {0, 1}, {1, 2}, {0, 2},
                           {0, 3}, {3, 1}, {2, 2}, {1, 3}, {0, 4}, {3, 2}, {2, 3}, {1, 4}, {0, 5},
                           {3, 3}, {2, 4}, {1, 5}, {0, 6}, {3, 4}, {2, 5}, {1, 6}, {0, 7}, {3, 5},
                           {2, 6}, {1, 7}, {0, 8}, {3, 6}, {2, 7}, {1, 8}, {3, 7}, {2, 8}, {3, 8}};
  std::vector<int64_t> order = {l.bn1().variance, l.bn2().variance, l.bn3().variance};
  for (const auto& st : states) {
    const int s = st[0], layer = st[1];
    if (layer >= 1) order.push_back(l.state_bn(layer, s).variance);
    order.push_back(l.hidden_bn(layer + 1, s).variance);
  }
  for (int s : {1, 0, 3, 2}) order.push_back(l.state_bn(9, s).variance);
  order.push_back(l.up1_bn().variance);
  order.push_back(l.up2_bn().variance);
  ASSERT_EQ(order.size(), 77u);
  for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i - 1], order[i]) << i;
}

TEST_P(LayoutTest, ArraysTileTheBlock) {
  const Quoted& q = GetParam();
  const CnnLayout& l = layout();
  const std::vector<ArrayEntry>& arrays = l.arrays();
  ASSERT_EQ(arrays.size(), 517u);
  int64_t at = 0;
  for (const ArrayEntry& a : arrays) {
    EXPECT_EQ(a.offset, at) << a.role;
    EXPECT_EQ(a.offset % 16, 0) << a.role;
    EXPECT_GT(a.bytes, 0) << a.role;
    at = a.offset + a.bytes;
  }
  EXPECT_EQ(at, q.block);
  EXPECT_EQ(arrays.back().role, "up2_bn.mean_term");
  EXPECT_EQ(arrays[133].offset, q.kernel_part);  // 133 kernels, then 384 per-channel arrays

  // The kernel part holds the constant buffers in buffer-table order, whose
  // sizes never increase.
  for (int i = 0; i < 133; ++i) {
    const size_t size_index = i < 6 ? i : (i < 132 ? 6 : 7);
    EXPECT_EQ(arrays[i].bytes, q.constant_sizes[size_index]) << arrays[i].role;
    if (i > 0) {
      EXPECT_LE(arrays[i].bytes, arrays[i - 1].bytes) << arrays[i].role;
    }
  }
  int64_t per_channel_floats = 0;
  for (size_t i = 133; i < arrays.size(); ++i) per_channel_floats += arrays[i].bytes / 4;
  EXPECT_EQ(per_channel_floats, q.name == std::string("CNN1") ? 29184 : 111616);
}

// The listing and the role accessors agree on every BN array.
TEST_P(LayoutTest, ListingMatchesAccessors) {
  const CnnLayout& l = layout();
  const std::map<std::string, int64_t> roles = RoleOffsets();
  auto expect_bn = [&](const std::string& name, const BnOffsets& bn) {
    const std::pair<const char*, int64_t> parts[] = {{"variance", bn.variance},
                                                     {"bias", bn.bias},
                                                     {"scale", bn.scale},
                                                     {"shift", bn.shift},
                                                     {"mean_term", bn.mean_term}};
    for (const auto& [role, offset] : parts) {
      const auto it = roles.find(name + "." + role);
      if (offset < 0) {
        EXPECT_EQ(it, roles.end()) << name << "." << role;
      } else if (it == roles.end()) {
        ADD_FAILURE() << "missing " << name << "." << role;
      } else {
        EXPECT_EQ(it->second, offset) << name << "." << role;
      }
    }
  };
  expect_bn("bn1", l.bn1());
  expect_bn("bn2", l.bn2());
  expect_bn("bn3", l.bn3());
  expect_bn("up1_bn", l.up1_bn());
  expect_bn("up2_bn", l.up2_bn());
  for (int layer = 1; layer <= 9; ++layer) {
    for (int n = 0; n < 4; ++n) {
      const std::string at = "(" + std::to_string(layer) + "," + std::to_string(n) + ")";
      expect_bn("hidden_bn" + at, l.hidden_bn(layer, n));
      expect_bn("state_bn" + at, l.state_bn(layer, n));
    }
  }
  EXPECT_EQ(roles.at("aux_bias"), l.aux_bias());
  EXPECT_EQ(roles.at("conv1_kernel"), l.conv1_kernel());
  EXPECT_EQ(roles.at("aux_weights"), l.aux_weights());
  EXPECT_EQ(roles.at("output_kernel"), l.output_kernel());
  EXPECT_EQ(roles.at("stream_kernel[18]=hidden(1,0)"), l.hidden_kernel(1, 0));
  EXPECT_EQ(roles.at("stream_kernel[124]=cross(9,1->0)"), l.cross_kernel(9, 1, 0));
}

INSTANTIATE_TEST_SUITE_P(Networks, LayoutTest, ::testing::ValuesIn(kQuoted),
                         [](const ::testing::TestParamInfo<Quoted>& info) {
                           return std::string(info.param.name);
                         });

TEST(BnArraysTest, SliceShiftsEveryArrayAndKeepsAMissingBias) {
  float data[8] = {};
  const BnArrays bn{data, data + 1, data + 2, data + 3, data + 4};
  const BnArrays slice = bn.Slice(3);
  EXPECT_EQ(slice.variance, data + 3);
  EXPECT_EQ(slice.bias, data + 4);
  EXPECT_EQ(slice.mean_term, data + 7);
  const BnArrays tail{data, nullptr, data + 2, data + 3, data + 4};
  EXPECT_EQ(tail.Slice(2).bias, nullptr);
}

}  // namespace
}  // namespace orvane2
