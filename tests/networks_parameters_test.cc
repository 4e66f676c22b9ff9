// The parameter set the build embeds: file sizes, the fixed output
// tables, sound values, and the embedded copies.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "networks/cnn_layout.h"
#include "networks/parameters.h"
#include "tests/test_support.h"

namespace orvane2 {
namespace {

using testing::Bits;

// Each file is read once for the whole program.
const std::vector<float>& File(const std::string& name) {
  static std::map<std::string, std::vector<float>> files;
  auto it = files.find(name);
  if (it == files.end()) {
    it = files.emplace(name, testing::ReadFloatFile(std::string(ORVANE2_PARAM_DIR) + "/" + name))
             .first;
  }
  return it->second;
}

TEST(ParameterFilesTest, SizesAndFiniteValues) {
  const std::pair<const char*, size_t> files[] = {{"ffnn.bin", kFfnnBlockBytes},
                                                  {"cnn1.bin", kCnn1BlockBytes},
                                                  {"cnn2.bin", kCnn2BlockBytes},
                                                  {"cnn1_output.bin", kCnn1OutputTableBytes},
                                                  {"cnn2_output.bin", kCnn2OutputTableBytes}};
  for (const auto& [name, bytes] : files) {
    const std::vector<float>& data = File(name);
    EXPECT_EQ(data.size() * 4, bytes) << name;
    size_t bad = 0;
    for (float v : data) bad += !std::isfinite(v);
    EXPECT_EQ(bad, 0u) << name << " holds NaN or infinite values";
  }
}

// The build embeds the files unchanged, each block 64-byte aligned.
TEST(ParameterFilesTest, EmbeddedCopiesMatchTheFiles) {
  const std::pair<const char*, const float*> blocks[] = {
      {"ffnn.bin", orvane2_ffnn_block},
      {"cnn1.bin", orvane2_cnn1_block},
      {"cnn2.bin", orvane2_cnn2_block},
      {"cnn1_output.bin", orvane2_cnn1_output_tables},
      {"cnn2_output.bin", orvane2_cnn2_output_tables}};
  for (const auto& [name, embedded] : blocks) {
    const std::vector<float>& data = File(name);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(embedded) % 64, 0u) << name;
    EXPECT_EQ(std::memcmp(data.data(), embedded, data.size() * 4), 0) << name;
  }
}

// A zero or negative variance would still give a finite coefficient, but no
// statistics of real data look like that.
TEST(ParameterFilesTest, VariancesArePositive) {
  const std::pair<const char*, const CnnLayout*> sets[] = {{"cnn1.bin", &Cnn1Layout()},
                                                           {"cnn2.bin", &Cnn2Layout()}};
  for (const auto& [name, layout] : sets) {
    const std::vector<float>& block = File(name);
    ASSERT_EQ(static_cast<int64_t>(block.size()) * 4, layout->block_bytes());
    int variances = 0;
    for (const ArrayEntry& a : layout->arrays()) {
      const std::string suffix = ".variance";
      if (a.role.size() < suffix.size() ||
          a.role.compare(a.role.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      ++variances;
      for (int64_t i = 0; i < a.bytes / 4; ++i) {
        ASSERT_GT(block[a.offset / 4 + i], 0.0f) << name << " " << a.role << "[" << i << "]";
      }
    }
    EXPECT_EQ(variances, 77) << name;
  }
}

TEST(OutputTablesTest, Cnn1TablesAreTheFixedValues) {
  // Rows: channel 0 to 5; "none" offsets are stored as 0.
  const float expected[3][6] = {
      {0.29093876f, 0.57422787f, -1.2985566f, -0.53827214f, -0.19109051f, 0.3982053f},
      {3.018886f, 1.0204082f, 306.12244f, 12.801784f, 1.0204082f, 9.689123f},
      {-1.8455892f, 0.0f, 0.0f, 2.2593493f, 0.0f, -2.3023386f}};
  const std::vector<float>& tables = File("cnn1_output.bin");
  ASSERT_EQ(tables.size(), 18u);
  for (int t = 0; t < 3; ++t) {
    for (int c = 0; c < 6; ++c) {
      EXPECT_EQ(Bits(tables[t * 6 + c]), Bits(expected[t][c])) << "table " << t << " channel " << c;
    }
  }
}

TEST(OutputTablesTest, Cnn2TablesHoldTheFixedRowsAndStayInBounds) {
  const std::vector<float>& tables = File("cnn2_output.bin");
  ASSERT_EQ(tables.size(), 213u);
  const float* bias = tables.data();
  const float* scale = bias + 71;
  const float* offset = bias + 142;

  struct Row {
    int channel;
    float bias, scale, offset;
  };
  const Row fixed[] = {
      {0, 0.083120726f, 5.5886006f, -1.4549339f},
      {1, 0.018252144f, 3.997395f, -2.164126f},
      {48, -0.0049329065f, 0.6221769f, -0.31187344f},
      {49, -0.16052f, 1.0170952f, 0.0022257476f},
      {59, -0.07369095f, 1.0000554f, 0.000037923346f},
      {60, -0.051489826f, 0.0253833f, 0.00009884365f},
      {67, -0.051489685f, 0.2030664f, 0.0007907492f},
      {68, -0.051490255f, 0.2030664f, 0.0007907492f},
      {69, -0.051489662f, 0.2030664f, 0.0007907492f},
      {70, -0.051490314f, 0.2030664f, 0.0007907492f},
  };
  for (const Row& r : fixed) {
    EXPECT_EQ(Bits(bias[r.channel]), Bits(r.bias)) << r.channel;
    EXPECT_EQ(Bits(scale[r.channel]), Bits(r.scale)) << r.channel;
    EXPECT_EQ(Bits(offset[r.channel]), Bits(r.offset)) << r.channel;
  }

  struct Bounds {
    int first, last;
    float scale_lo, scale_hi, offset_lo, offset_hi, bias_lo, bias_hi;
  };
  const Bounds groups[] = {
      {0, 48, 0.6221769f, 5.5886006f, -2.164126f, -0.30886355f, -0.15224004f, 0.08578406f},
      {49, 59, 1.0000333f, 1.0174054f, 0.000037923346f, 0.0022257476f, -0.16052f, -0.01174611f},
      {60, 70, 0.0253833f, 0.2030664f, 0.00009884365f, 0.0007907492f, -0.05149036f, -0.051488932f},
  };
  for (const Bounds& g : groups) {
    for (int c = g.first; c <= g.last; ++c) {
      EXPECT_GE(scale[c], g.scale_lo) << c;
      EXPECT_LE(scale[c], g.scale_hi) << c;
      EXPECT_GE(offset[c], g.offset_lo) << c;
      EXPECT_LE(offset[c], g.offset_hi) << c;
      EXPECT_GE(bias[c], g.bias_lo) << c;
      EXPECT_LE(bias[c], g.bias_hi) << c;
    }
  }
  // Channels 60 to 70: scale and offset grow together, flat from 66 on.
  for (int c = 61; c <= 70; ++c) {
    EXPECT_GE(scale[c], scale[c - 1]) << c;
    EXPECT_GE(offset[c], offset[c - 1]) << c;
  }
  EXPECT_EQ(Bits(scale[66]), Bits(0.2030664f));
  EXPECT_EQ(Bits(offset[66]), Bits(0.0007907492f));
}

}  // namespace
}  // namespace orvane2
