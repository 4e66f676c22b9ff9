// The two convolutional networks' frame (static descriptions, buffer-info
// tables, buffer block) and their placement plans.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "networks/cnn_layout.h"
#include "networks/cnn_plan.h"
#include "networks/compiled_models.h"
#include "runtime/xla/cpu_function_runtime.h"

namespace orvane2 {
namespace {

using xla::cpu_function_runtime::BufferInfo;
using F = XlaCompiledCpuFunction;

// One network's expected frame: accessors for its static description, layout and plan, a factory
// for a fresh model, the buffer-table indices of its argument, output and arena, and the byte size
// of each.
struct NetworkCase {
  const char* name;
  const F::StaticData& (*static_data)();
  F* (*make)();
  const CnnLayout& (*layout)();
  const CnnPlan& (*plan)();
  int argument, output, arena;
  int64_t argument_bytes, output_bytes, arena_bytes;
  // Where the frame puts the argument, the output, the result tuple and the
  // arena in the block, and the block's size.
  int64_t block_offsets[4];
  // Each offset is the previous one plus the previous buffer rounded up to 64 bytes. For CNN1 the
  // output ends at 4120000 + 24000 = 4144000, the result tuple takes 64, the arena starts at
  // 4144064 and the block ends at 4144064 + 4998912 = 9142976.
  int64_t block_bytes;
};

// clang-format off
const NetworkCase kCases[] = {
    {"CNN1", &Cnn1Model::StaticData, [] { return static_cast<F*>(new Cnn1Model); }, &Cnn1Layout,
     &Cnn1Plan, 2, 133, 136, 4120000, 24000, 4998912, {0, 4120000, 4144000, 4144064}, 9142976},
    {"CNN2", &Cnn2Model::StaticData, [] { return static_cast<F*>(new Cnn2Model); }, &Cnn2Layout,
     &Cnn2Plan, 5, 134, 136, 3315200, 227200, 15798272, {0, 3315200, 3542400, 3542464}, 19340736},
};
// clang-format on

void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.name; }

class CnnNetworkTest : public ::testing::TestWithParam<NetworkCase> {};

// Both networks share the shape of the description: 137 buffers, one argument, no variables and
// the result tuple at index 135. The argument index, which is 2 only in CNN1's row, decides which
// body the function pointer must be.
TEST_P(CnnNetworkTest, StaticDescription) {
  const NetworkCase& n = GetParam();
  const F::StaticData& data = n.static_data();
  EXPECT_EQ(&data, &n.static_data()) << "built once, the same ever after";
  EXPECT_EQ(F::num_buffers(data), 137u);
  EXPECT_EQ(F::num_args(data), 1);
  EXPECT_EQ(F::num_variables(data), 0);
  EXPECT_EQ(F::result_index(data), 135u);
  ASSERT_NE(F::arg_index_table(data), nullptr);
  EXPECT_EQ(F::arg_index_table(data)[0], n.argument);
  EXPECT_EQ(F::raw_function(data), n.argument == 2 ? &CNN1Body : &CNN2Body);
}

TEST_P(CnnNetworkTest, BufferInfoTable) {
  const NetworkCase& n = GetParam();
  const BufferInfo* infos = F::buffer_infos(n.static_data());
  ASSERT_NE(infos, nullptr);

  // The four buffers the frame allocates, as the two stored words.
  const struct {
    int index;
    // The packed word is the size times 4 plus a kind. The argument has kind 2 and parameter
    // number 0; the others have kind 1 and -1. Read by the same rule, the tuple's 33 is 8 bytes of
    // kind 1.
    uint64_t word0;
    int64_t param;
  } allocated[] = {
      {n.argument, uint64_t(n.argument_bytes) * 4 + 2, 0},
      {n.output, uint64_t(n.output_bytes) * 4 + 1, -1},
      {135, 33, -1},
      {n.arena, uint64_t(n.arena_bytes) * 4 + 1, -1},
  };
  for (const auto& a : allocated) {
    EXPECT_EQ(infos[a.index].Encode().packed_kind_and_size, a.word0) << a.index;
    EXPECT_EQ(infos[a.index].Encode().entry_param_number, a.param) << a.index;
  }

  // Every other entry is a constant, in the order and of the size of the
  // kernel arrays of the parameter block.
  const CnnLayout& layout = n.layout();
  // The constants' offsets in block order, closed by kernel_part_bytes, so each constant's size is
  // the gap to the next offset. The 6 + 126 + 1 starts plus one end give 133 sizes.
  std::vector<int64_t> kernel_offsets = {layout.conv1_kernel(), layout.aux_weights(),
                                         layout.conv2_kernel(), layout.conv3_kernel(),
                                         layout.up1_kernel(),   layout.up2_kernel()};
  for (int j = 0; j < 126; ++j) kernel_offsets.push_back(layout.stream_kernel(j));
  kernel_offsets.push_back(layout.output_kernel());
  kernel_offsets.push_back(layout.kernel_part_bytes());
  size_t next = 0;
  for (int i = 0; i < 137; ++i) {
    if (i == n.argument || i == n.output || i == 135 || i == n.arena) continue;
    ASSERT_LT(next + 1, kernel_offsets.size());
    EXPECT_TRUE(infos[i].is_constant()) << i;
    EXPECT_EQ(infos[i].entry_parameter_number(), -1) << i;
    EXPECT_EQ(int64_t(infos[i].size()), kernel_offsets[next + 1] - kernel_offsets[next]) << i;
    ++next;
  }
  // Every one of the 137 − 4 = 133 remaining entries used exactly one size.
  EXPECT_EQ(next, 133u);
}

TEST_P(CnnNetworkTest, BufferBlock) {
  const NetworkCase& n = GetParam();
  std::unique_ptr<F> model(n.make());
  auto* block = static_cast<char*>(model->buffer_block());
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
  // Sizing the block from the model's own buffer infos must give the total traced at block_bytes.
  EXPECT_EQ(xla::cpu_function_runtime::AlignedBufferBytes(model->buffer_infos(), 137, true),
            size_t(n.block_bytes));
  void** table = model->buffer_table();
  const int placed[4] = {n.argument, n.output, 135, n.arena};
  for (int i = 0; i < 137; ++i) {
    // The position in placed is also the position in block_offsets, so the argument, output, tuple
    // and arena must be listed in that order. Constants get no block pointer.
    const int* p = std::find(placed, placed + 4, i);
    if (p == placed + 4) {
      EXPECT_EQ(table[i], nullptr) << "constant " << i;
    } else {
      EXPECT_EQ(table[i], block + n.block_offsets[p - placed]) << i;
    }
  }
}

// ---- Placement plans ----

TEST_P(CnnNetworkTest, PlanFitsAlignedAndNoLiveTensorsShareBytes) {
  const NetworkCase& n = GetParam();
  const CnnPlan& plan = n.plan();
  EXPECT_EQ(plan.arena_bytes, n.arena_bytes);
  EXPECT_EQ(plan.output_bytes, n.output_bytes);
  const CnnPlanEntry& output = plan[CnnTensor::kOutput];
  EXPECT_EQ(output.buffer, CnnBuffer::kOutput);
  EXPECT_EQ(output.offset, 0);
  EXPECT_EQ(output.bytes, n.output_bytes) << "the output fills the output buffer";
  EXPECT_EQ(output.last_step, cnn_step::kResult);

  for (int i = 0; i < kNumCnnTensors; ++i) {
    const CnnPlanEntry& a = plan.entries[i];
    if (a.buffer == CnnBuffer::kNone) continue;
    SCOPED_TRACE(a.name);
    EXPECT_GT(a.bytes, 0);
    EXPECT_EQ(a.offset % kCnnPlanAlign, 0);
    EXPECT_GE(a.offset, 0);
    EXPECT_LE(a.offset + a.bytes,
              a.buffer == CnnBuffer::kArena ? plan.arena_bytes : plan.output_bytes);
    EXPECT_LE(a.first_step, a.last_step);
    for (int j = i + 1; j < kNumCnnTensors; ++j) {
      const CnnPlanEntry& b = plan.entries[j];
      if (b.buffer != a.buffer) continue;
      // Steps are closed intervals and bytes half-open. Steps [3, 5] and [5, 8] are live together
      // at step 5, so those two tensors need disjoint bytes, while bytes [0, 64) and [64, 128)
      // count as disjoint.
      const bool live_together = a.first_step <= b.last_step && b.first_step <= a.last_step;
      const bool share_bytes = a.offset < b.offset + b.bytes && b.offset < a.offset + a.bytes;
      EXPECT_FALSE(live_together && share_bytes) << "with " << b.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cnn, CnnNetworkTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// For people: ./network_tests --gtest_also_run_disabled_tests --gtest_filter='*PrintPlans'
TEST(CnnPlanTest, DISABLED_PrintPlans) {
  std::cout << "CNN1\n" << DescribeCnnPlan(Cnn1Plan()) << "\nCNN2\n" << DescribeCnnPlan(Cnn2Plan());
}

}  // namespace
}  // namespace orvane2
