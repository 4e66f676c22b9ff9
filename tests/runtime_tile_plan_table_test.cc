// Each product of the three networks and the plan the runtime makes for it,
// printed and compared with the table checked in beside this file, so that
// a change to a plan shows in review. After an intended change, copy the
// printed table (also written to the build tree) over the checked-in one.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "networks/cnn_shape.h"
#include "runtime/xla/tile_plan.h"

namespace {

struct Product {
  std::string name;
  int64_t rows, cols, taps, depth;  // output rows x cols; taps x depth multiply-adds each
  int calls;                        // how many times a run makes it
  bool matmul() const { return taps == 0; }
};

std::string Describe(const Product& p) {
  // A matrix product (taps 0) is one tap deep; its few-row tiles go to the
  // kernel in several calls, and only its depth is cut into blocks.
  const int64_t taps = p.matmul() ? 1 : p.taps;
  const xla::cpu::TilePlan plan = xla::cpu::PlanTiles(p.rows, p.cols, taps * p.depth, p.depth);
  const xla::cpu::RowSplit split =
      p.matmul() ? xla::cpu::SplitRows(plan.row_block) : xla::cpu::RowSplit{1, {plan.row_block}};
  const int64_t depth_block = p.matmul() ? xla::cpu::DepthBlock(p.rows, p.depth) : p.depth;
  std::ostringstream calls;
  for (int i = 0; i < split.count; ++i) calls << (i ? "+" : "") << split.rows[i];
  // Packed on AVX2 and below.
  const bool packed = xla::cpu::PacksWeightPanel(p.cols, plan.col_block) &&
                      (!p.matmul() || plan.row_block >= xla::cpu::kFewRows);
  char line[200];
  std::snprintf(line, sizeof line,
                "%-16s x%-3d %5lld x %-5lld %lld x %-5lld %2lld tiles of %4lld x %-4lld rows %-7s "
                "depth %-4lld%s\n",
                p.name.c_str(), p.calls, static_cast<long long>(p.rows),
                static_cast<long long>(p.cols), static_cast<long long>(taps),
                static_cast<long long>(p.depth), static_cast<long long>(plan.tiles()),
                static_cast<long long>(plan.row_block), static_cast<long long>(plan.col_block),
                calls.str().c_str(), static_cast<long long>(depth_block), packed ? " packed" : "");
  return line;
}

std::string Table() {
  std::string out = "product           runs  rows x cols   taps x depth  plan\n";
  for (const auto& p : {Product{"ffnn layer 1", 50, 2048, 0, 615, 1},
                        Product{"ffnn layers 2-3", 50, 2048, 0, 2048, 2},
                        Product{"ffnn layer 4", 50, 1024, 0, 2048, 1}}) {
    out += Describe(p);
  }
  for (const auto& [label, s] :
       {std::pair<const char*, orvane2::CnnShape>{"cnn1", orvane2::kCnn1Shape},
        std::pair<const char*, orvane2::CnnShape>{"cnn2", orvane2::kCnn2Shape}}) {
    const std::string n = label;
    for (const auto& p : {Product{n + " aux", s.T, 4 * s.C, 0, orvane2::kAuxWidth, 1},
                          Product{n + " conv1", s.N, s.C1, 7, s.F, 1},
                          Product{n + " conv2", s.N / 2, s.C2, 3, s.C1, 1},
                          Product{n + " conv3", s.T, 4 * s.C, 3, s.C2, 1},
                          Product{n + " streams", s.T, s.C, 3, s.C, 126},
                          Product{n + " up1", 2 * s.T, 2 * s.C, 3, 4 * s.C, 1},
                          Product{n + " up2", s.N, s.C, 3, 2 * s.C, 1},
                          Product{n + " output", s.N, s.K, 7, s.C, 1}}) {
      out += Describe(p);
    }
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

}  // namespace
