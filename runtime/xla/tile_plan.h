#pragma once
// How a runtime entry computes one product: the tile grid, and how each tile
// goes to a kernel. A plan is decided once per product, from the product's
// shape and the kernels this process runs, and is then only read: the
// entries turn it into pointers, the runner into threads.
//
// A plan never depends on the thread count, so every output element is
// summed the same way however many threads run.

#include <cstdint>

#include "runtime/xla/few_row_gemm.h"
#include "runtime/xla/kernel_choice.h"

namespace xla {
namespace cpu {

// A product with fewer rows than this is a few-row product (FFNN's 50
// frames): its weights are read once per run, not reused across row tiles.
constexpr int64_t kFewRows = kFewRowLimit;

// No plan makes more tiles than this, so no division has more participants.
constexpr int64_t kMaxTilesPerPlan = 16;

// One weight panel that the inner kernel reads from a copy: 128 columns of
// up to 2,048 rows, a 1 MB scratch block. A deeper product is copied and
// summed 2,048 rows at a time. (The few-row kernel's panels are its own.)
constexpr int64_t kInnerPanelCols = 128;
constexpr int64_t kInnerPanelFloats = int64_t{1} << 18;
constexpr int64_t kInnerPanelDepth = kInnerPanelFloats / kInnerPanelCols;

// What computes a tile.
enum class TileKernel {
  kInner,       // the inner kernel (oneDNN's or Eigen's) on the weights in place
  kInnerPanel,  // the inner kernel on a copy of each kInnerPanelCols-wide weight panel
  kFewRows,     // the few-row kernel, which copies its own panels
};
const char* TileKernelName(TileKernel kernel);

// A product as the planner sees it: a rows x cols output, each element the
// sum of `taps` kernel calls of `depth` multiply-adds, with weight rows
// `weight_cols` floats apart.
struct ProductShape {
  int64_t rows = 0, cols = 0;
  int64_t depth = 0;
  int64_t taps = 1;
  int64_t weight_cols = 0;
  bool transposed = false;  // either operand transposed (never in the networks)
  bool grouped = false;     // feature groups (never in the networks)
};

// The row counts of the kernel calls that make up one tile of a few-row
// product on the inner kernel: every row of such a product must be summed
// alike, wherever it lies. oneDNN's AVX2 kernel blocks rows by six and sums
// a last block of one to three rows in another order, so those rows would
// differ in their last bits from the same input elsewhere. Calls whose row
// counts leave 0, 4 or 5 rows over (and stay within 72, where it regroups)
// sum every row alike. (The few-row kernel needs none of this.)
struct RowSplit {
  int count = 1;
  int64_t rows[3] = {0, 0, 0};
};
RowSplit SplitRows(int64_t rows);

struct TilePlan {
  int64_t rows = 0, cols = 0;
  int64_t row_block = 0, col_block = 0;
  // Depth of each kernel call; a deeper product is summed block after
  // block, in order. (The few-row kernel makes one call over the whole
  // depth: its own blocking keeps every sum in order.)
  int64_t depth_block = 0;
  // Row counts of the inner-kernel calls of a full row block, and of the
  // last row block when that is shorter.
  RowSplit row_split, last_row_split;
  TileKernel kernel = TileKernel::kInner;
  // Floats of scratch one participant needs for this plan's tiles; 0 when
  // they copy nothing.
  int64_t scratch_floats = 0;

  int64_t row_tiles() const { return (rows + row_block - 1) / row_block; }
  int64_t col_tiles() const { return (cols + col_block - 1) / col_block; }
  int64_t tiles() const { return row_tiles() * col_tiles(); }
  // Whether a tile reads copies of its weight panels rather than the weights
  // in place.
  bool copies_panels() const { return kernel != TileKernel::kInner; }

  // Where tile `index` lies: its first row and column and its extent.
  struct Tile {
    int64_t row, col, rows, cols;
  };
  Tile At(int64_t index) const {
    const int64_t row = (index / col_tiles()) * row_block;
    const int64_t col = (index % col_tiles()) * col_block;
    return Tile{row, col, row_block < rows - row ? row_block : rows - row,
                col_block < cols - col ? col_block : cols - col};
  }
};

TilePlan PlanProduct(const ProductShape& shape, const Kernels& kernels);

// The most scratch any plan for these kernels asks of one participant: the
// size of an instance's scratch sets.
int64_t ScratchFloatsFor(const Kernels& kernels);

}  // namespace cpu
}  // namespace xla
