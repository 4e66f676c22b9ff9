// Each product of the three networks and the plan the runtime makes for it,
// for the kernels of an AVX2 and of an AVX-512 machine, printed and compared
// with the table checked in beside this file, so that a change to a plan
// shows in review. After an intended change, copy the printed table (also
// written to the build tree) over the checked-in one. Then the plan's
// properties over a sweep of shapes far beyond the networks' own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "networks/cnn_shape.h"
#include "runtime/xla/tile_plan.h"

namespace {

using xla::cpu::FewRowIsa;
using xla::cpu::Kernels;
using xla::cpu::ProductShape;
using xla::cpu::TileKernel;
using xla::cpu::TilePlan;

struct Product {
  std::string name;
  int64_t rows, cols, taps, depth;  // output rows x cols; taps x depth multiply-adds each
  int calls;                        // how many times a run makes it
};

ProductShape ShapeOf(const Product& p) {
  ProductShape s;
  s.rows = p.rows;
  s.cols = p.cols;
  s.depth = p.depth;
  s.taps = p.taps;
  s.weight_cols = p.cols;  // weights are depth x cols (per tap), rows cols apart
  return s;
}

std::string Describe(const Product& p, const Kernels& k) {
  const TilePlan plan = xla::cpu::PlanProduct(ShapeOf(p), k);
  std::ostringstream calls;
  for (int i = 0; i < plan.row_split.count; ++i) calls << (i ? "+" : "") << plan.row_split.rows[i];
  char line[200];
  std::snprintf(line, sizeof line,
                "%-16s x%-3d %5lld x %-5lld %lld x %-5lld %2lld tiles of %4lld x %-4lld rows %-7s "
                "depth %-5lld %s\n",
                p.name.c_str(), p.calls, static_cast<long long>(p.rows),
                static_cast<long long>(p.cols), static_cast<long long>(p.taps),
                static_cast<long long>(p.depth), static_cast<long long>(plan.tiles()),
                static_cast<long long>(plan.row_block), static_cast<long long>(plan.col_block),
                calls.str().c_str(), static_cast<long long>(plan.depth_block),
                xla::cpu::TileKernelName(plan.kernel));
  return line;
}

std::vector<Product> NetworkProducts() {
  std::vector<Product> out = {{"ffnn layer 1", 50, 2048, 1, 615, 1},
                              {"ffnn layers 2-3", 50, 2048, 1, 2048, 2},
                              {"ffnn layer 4", 50, 1024, 1, 2048, 1}};
  for (const auto& [label, s] :
       {std::pair<const char*, orvane2::CnnShape>{"cnn1", orvane2::kCnn1Shape},
        std::pair<const char*, orvane2::CnnShape>{"cnn2", orvane2::kCnn2Shape}}) {
    const std::string n = label;
    for (const auto& p : {Product{n + " aux", s.T, 4 * s.C, 1, orvane2::kAuxWidth, 1},
                          Product{n + " conv1", s.N, s.C1, 7, s.F, 1},
                          Product{n + " conv2", s.N / 2, s.C2, 3, s.C1, 1},
                          Product{n + " conv3", s.T, 4 * s.C, 3, s.C2, 1},
                          Product{n + " streams", s.T, s.C, 3, s.C, 126},
                          Product{n + " up1", 2 * s.T, 2 * s.C, 3, 4 * s.C, 1},
                          Product{n + " up2", s.N, s.C, 3, 2 * s.C, 1},
                          Product{n + " output", s.N, s.K, 7, s.C, 1}}) {
      out.push_back(p);
    }
  }
  return out;
}

struct Machine {
  const char* name;
  Kernels kernels;
};
const Machine kMachines[] = {
    {"oneDNN on AVX2 (and AVX-512 under the AVX2 cap)", {true, false, FewRowIsa::kAvx2}},
    {"oneDNN on AVX-512", {true, true, FewRowIsa::kAvx512}},
    {"Eigen's kernel", {false, false, FewRowIsa::kNone}},
};

std::string Table() {
  std::string out;
  for (const Machine& m : kMachines) {
    out += std::string("# ") + m.name + "\n";
    out += "product           runs  rows x cols   taps x depth  plan\n";
    for (const Product& p : NetworkProducts()) out += Describe(p, m.kernels);
  }
  return out;
}

TEST(TilePlanTable, MatchesTheCheckedInTable) {
  const std::string table = Table();
  std::ofstream(ORVANE2_BINARY_DIR "/tile_plans.txt") << table;
  std::ifstream in(ORVANE2_SOURCE_DIR "/tests/data/tile_plans.txt");
  ASSERT_TRUE(in.good()) << "missing tests/data/tile_plans.txt; the plans now:\n" << table;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(want.str(), table) << "the tile plans changed; if intended, update "
                                  "tests/data/tile_plans.txt from "
                               << ORVANE2_BINARY_DIR "/tile_plans.txt";
}

// What a plan must be, whatever the shape: a grid that covers the output
// with at most kMaxTilesPerPlan tiles; row calls that add up to each row
// block and, on the inner kernel, leave a few-row product's rows summed
// alike; the few-row kernel exactly where it may run; and weight panels
// copied exactly where the copy pays (the rule stated once more, plainly).
TEST(TilePlan, PropertiesOverASweepOfShapes) {
  auto alike = [](int64_t n) {
    return n >= 4 && n <= 72 && (n % 6 == 0 || n % 6 == 4 || n % 6 == 5);
  };
  int checked = 0;
  for (const Machine& m : kMachines) {
    for (int64_t rows : {1, 3, 4, 7, 49, 50, 51, 63, 99, 100, 101, 199, 200, 250, 801, 1000}) {
      for (int64_t cols : {1, 6, 15, 16, 71, 128, 255, 256, 512, 1024, 2048, 3000}) {
        for (int64_t depth : {0, 1, 64, 511, 512, 615, 2048, 4096}) {
          for (int64_t taps : {1, 3, 7}) {
            for (int flags = 0; flags < 3; ++flags) {
              ProductShape s;
              s.rows = rows;
              s.cols = cols;
              s.depth = depth;
              s.taps = taps;
              s.weight_cols = cols;
              s.transposed = flags == 1;
              s.grouped = flags == 2;
              const TilePlan p = xla::cpu::PlanProduct(s, m.kernels);
              SCOPED_TRACE(::testing::Message()
                           << m.name << ": " << rows << " x " << cols << ", " << taps << " x "
                           << depth << ", flags " << flags);
              ++checked;
              ASSERT_GE(p.row_block, 1);
              ASSERT_GE(p.col_block, 1);
              ASSERT_LE(p.tiles(), xla::cpu::kMaxTilesPerPlan);
              ASSERT_GE(p.row_tiles() * p.row_block, rows);
              ASSERT_LT((p.row_tiles() - 1) * p.row_block, rows);
              ASSERT_GE(p.col_tiles() * p.col_block, cols);
              ASSERT_LT((p.col_tiles() - 1) * p.col_block, cols);
              ASSERT_TRUE(p.col_block == cols || p.col_block % 16 == 0);
              const int64_t last_rows = rows - (p.row_tiles() - 1) * p.row_block;
              for (const auto& [split, total] :
                   {std::pair{p.row_split, p.row_block}, std::pair{p.last_row_split, last_rows}}) {
                ASSERT_EQ(split.rows[0] + split.rows[1] + split.rows[2], total);
                if (p.kernel != TileKernel::kFewRows && rows < xla::cpu::kFewRows && total >= 8) {
                  for (int i = 0; i < split.count; ++i) ASSERT_TRUE(alike(split.rows[i]));
                }
              }
              const bool few = m.kernels.onednn && m.kernels.few_rows != FewRowIsa::kNone &&
                               rows < xla::cpu::kFewRows && flags == 0;
              ASSERT_EQ(p.kernel == TileKernel::kFewRows, few);
              if (few) {
                ASSERT_EQ(p.row_block, rows) << "the few-row kernel takes every row at once";
                ASSERT_EQ(p.row_split.count, 1);
              }
              const bool copy = !few && m.kernels.onednn && !m.kernels.avx512 && flags == 0 &&
                                cols % 512 == 0 && p.col_block < cols &&
                                p.row_block >= xla::cpu::kFewRows;
              ASSERT_EQ(p.kernel == TileKernel::kInnerPanel, copy);
              ASSERT_EQ(p.copies_panels(), few || copy);
              if (p.kernel == TileKernel::kInner && rows < xla::cpu::kFewRows && depth >= 512) {
                ASSERT_EQ(p.depth_block, 128) << "few rows on the inner kernel go shallow";
              }
              // The scratch a plan asks for holds what its tiles copy, and
              // an instance's sets hold what any plan asks.
              ASSERT_EQ(p.scratch_floats > 0, p.copies_panels());
              ASSERT_LE(p.scratch_floats, xla::cpu::ScratchFloatsFor(m.kernels));
              if (copy) {
                // Each call copies depth_block rows of a panel of up to
                // kInnerPanelCols columns, and every call but the last
                // goes that deep.
                ASSERT_GE(p.scratch_floats,
                          p.depth_block * std::min(p.col_block, xla::cpu::kInnerPanelCols));
                ASSERT_EQ(p.depth_block, std::min<int64_t>(std::max<int64_t>(depth, 1),
                                                           xla::cpu::kInnerPanelDepth));
              }
              if (few) {
                ASSERT_GE(p.scratch_floats, xla::cpu::FewRowScratchFloats());
                ASSERT_EQ(p.depth_block, std::max<int64_t>(depth, 1)) << "one call over the depth";
              }
            }
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 10000);
}

}  // namespace
