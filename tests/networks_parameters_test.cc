// The parameter set the build embeds: file sizes, the fixed output
// tables, sound values, and the embedded copies; and the list of the fixed
// values itself, which the generator and the build's check read as well.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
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

// One line of the list of the voice's fixed values: float `channel` of
// table `table` of `file`.
struct FixedValue {
  std::string file, table;
  int channel = -1;
  uint32_t bits = 0;
  std::string value;  // the decimal as written
  std::string line;
};

struct FixedValueList {
  std::vector<FixedValue> values;
  std::string error;  // empty when every line could be read
};

// The list as the build's check and the generator read it.
const FixedValueList& FixedValues() {
  static const FixedValueList list = [] {
    FixedValueList l;
    std::ifstream in(ORVANE2_FIXED_OUTPUT_VALUES_FILE);
    if (!in) {
      l.error = std::string("cannot read ") + ORVANE2_FIXED_OUTPUT_VALUES_FILE;
      return l;
    }
    std::string line;
    while (std::getline(in, line)) {
      const size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line[start] == '#') continue;
      std::istringstream fields(line);
      FixedValue v;
      std::string bits, extra;
      v.line = line;
      fields >> v.file >> v.table >> v.channel >> bits >> v.value;
      const bool read = fields && !(fields >> extra);
      char* end = nullptr;
      if (read && bits.size() == 10 && bits.compare(0, 2, "0x") == 0) {
        v.bits = static_cast<uint32_t>(std::strtoul(bits.c_str() + 2, &end, 16));
      }
      if (end == nullptr || *end != '\0') {
        l.error = "cannot read the line \"" + line + "\"";
        return l;
      }
      l.values.push_back(v);
    }
    return l;
  }();
  return list;
}

// Channels per table of an output-table file; 0 for any other name.
int Channels(const std::string& file) {
  if (file == "cnn1_output.bin") return static_cast<int>(kCnn1OutputTableBytes / 12);
  if (file == "cnn2_output.bin") return static_cast<int>(kCnn2OutputTableBytes / 12);
  return 0;
}

// The float's position in its file; -1 for a table of no such name.
int Index(const FixedValue& v) {
  const char* const tables[] = {"output_bias", "output_scale", "output_offset"};
  for (int t = 0; t < 3; ++t) {
    if (v.table == tables[t]) return t * Channels(v.file) + v.channel;
  }
  return -1;
}

// Each value names a float that exists, once, and its decimal reads back as
// its bits: a slip in either column cannot go unnoticed.
TEST(FixedValuesTest, ListNamesEachFloatOnceAndItsDecimalIsItsBits) {
  const FixedValueList& list = FixedValues();
  ASSERT_EQ(list.error, "");
  ASSERT_FALSE(list.values.empty());
  std::set<std::pair<std::string, int>> seen;
  for (const FixedValue& v : list.values) {
    SCOPED_TRACE(v.line);
    ASSERT_GT(Channels(v.file), 0) << "not an output-table file";
    ASSERT_GE(Index(v), 0) << "no such table";
    ASSERT_GE(v.channel, 0);
    ASSERT_LT(v.channel, Channels(v.file));
    EXPECT_TRUE(seen.insert({v.file, Index(v)}).second) << "listed twice";
    char* end = nullptr;
    const float parsed = std::strtof(v.value.c_str(), &end);
    EXPECT_EQ(*end, '\0') << "not a decimal: " << v.value;
    EXPECT_EQ(Bits(parsed), v.bits);
  }
}

// Every float of CNN1's tables is fixed; CNN2's fixed channels are fixed in
// all three tables.
TEST(FixedValuesTest, ListCoversCnn1AndWholeCnn2Rows) {
  const FixedValueList& list = FixedValues();
  ASSERT_EQ(list.error, "");
  std::set<int> cnn1;
  std::map<int, std::set<std::string>> cnn2_rows;
  for (const FixedValue& v : list.values) {
    if (v.file == "cnn1_output.bin") cnn1.insert(Index(v));
    if (v.file == "cnn2_output.bin") cnn2_rows[v.channel].insert(v.table);
  }
  EXPECT_EQ(cnn1.size(), kCnn1OutputTableBytes / 4);
  EXPECT_FALSE(cnn2_rows.empty());
  for (const auto& [channel, tables] : cnn2_rows) {
    EXPECT_EQ(tables.size(), 3u) << "CNN2 channel " << channel;
  }
}

TEST(OutputTablesTest, FilesHoldTheFixedValues) {
  const FixedValueList& list = FixedValues();
  ASSERT_EQ(list.error, "");
  for (const FixedValue& v : list.values) {
    const std::vector<float>& tables = File(v.file);
    ASSERT_EQ(tables.size(), static_cast<size_t>(3 * Channels(v.file))) << v.file;
    EXPECT_EQ(Bits(tables[Index(v)]), v.bits) << v.line;
  }
}

TEST(OutputTablesTest, Cnn2TablesStayInBounds) {
  const std::vector<float>& tables = File("cnn2_output.bin");
  ASSERT_EQ(tables.size(), 213u);
  const float* bias = tables.data();
  const float* scale = bias + 71;
  const float* offset = bias + 142;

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
