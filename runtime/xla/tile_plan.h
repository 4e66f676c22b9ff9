#pragma once
// How a runtime entry cuts its output into tiles. A plan depends only on the
// product's shape, never on the thread count, so every output element is
// summed the same way however many threads run.

#include <cstdint>

namespace xla {
namespace cpu {

// A division of a rows x cols output into tiles of row_block x col_block.
struct TilePlan {
  int64_t rows, cols;
  int64_t row_block, col_block;
  int64_t row_tiles() const { return (rows + row_block - 1) / row_block; }
  int64_t col_tiles() const { return (cols + col_block - 1) / col_block; }
  int64_t tiles() const { return row_tiles() * col_tiles(); }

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

// A product with fewer rows than this is a few-row product: oneDNN reads
// its weights in place, it is summed in shallow depth blocks, and its rows go
// to the kernel in calls that sum every row alike (SplitRows).
constexpr int64_t kFewRows = 100;

// No plan makes more tiles than this.
constexpr int64_t kMaxTilesPerPlan = 16;

// Columns of one packed weight panel (when panels are packed): 128 columns
// of up to 2,048 rows fill one scratch block and stay in a core's L2 cache.
constexpr int64_t kPanelCols = 128;

// Whether a tile `tile_cols` wide reads a packed copy of its weight panel,
// where the kernel wants panels packed at all (PackWeightPanels): weight rows
// `weight_cols` floats apart, a multiple of 2 KB, that the tile reads only a
// narrower panel of. A matrix product's tile also needs kFewRows rows or more
// to reuse the copy.
bool PacksWeightPanel(int64_t weight_cols, int64_t tile_cols);

// `macs_per_element` is the number of multiply-adds behind one output
// element, `depth` the inner dimension of each kernel call.
TilePlan PlanTiles(int64_t rows, int64_t cols, int64_t macs_per_element, int64_t depth);

// How deep each kernel call of a rows-deep product goes; a product deeper
// than this is summed block after block, in order.
int64_t DepthBlock(int64_t rows, int64_t depth);

// The row counts of the kernel calls that make up one tile of a product
// with few rows: every row of such a product (FFNN's frames) must be summed
// alike, wherever it lies. oneDNN's AVX2 kernel blocks rows by six and sums
// a last block of one to three rows in another order, so those rows would
// differ in their last bits from the same input elsewhere. Calls whose row
// counts leave 0, 4 or 5 rows over (and stay within 72, where it regroups)
// sum every row alike, on every instruction set. A tile of 100 rows or more
// is one call.
struct RowSplit {
  int count;
  int64_t rows[3];
};
RowSplit SplitRows(int64_t rows);

}  // namespace cpu
}  // namespace xla
