#include "runtime/xla/tile_plan.h"

#include <algorithm>


namespace xla {
namespace cpu {
namespace {

int64_t RoundUp(int64_t v, int64_t multiple) { return (v + multiple - 1) / multiple * multiple; }

// About 8 us of one core's work: the least worth a tile of its own.
constexpr int64_t kTileMacs = int64_t{1} << 19;

// The tile count a product's work warrants: a power of two (so it divides
// evenly among 2, 4 or 8 threads) up to kMaxTilesPerPlan.
int64_t WantedTiles(int64_t macs) {
  int64_t wanted = 1;
  while (wanted < kMaxTilesPerPlan && 2 * wanted * kTileMacs <= macs) wanted *= 2;
  return wanted;
}

int64_t ColBlock(int64_t cols, int64_t parts) { return RoundUp((cols + parts - 1) / parts, 16); }
int64_t RowBlock(int64_t rows, int64_t parts) { return (rows + parts - 1) / parts; }

// The grid for the inner kernels. Tiles are halved until there are as many
// as the work warrants, but never below the sizes at which the inner kernel
// loses its pace: a deep product (depth is the inner dimension of each
// kernel call) needs a couple of hundred rows per call to amortise packing
// its panels, a shallow one some fifty; narrow column blocks cost on either.
// Columns are split first so each thread streams its own slice of weights.
void InnerGrid(const ProductShape& s, int64_t rows, int64_t cols, TilePlan& plan) {
  constexpr int64_t kWideCols = 256;
  const bool deep = s.depth >= 512;
  const int64_t min_rows = deep ? 200 : 50;
  // With few rows oneDNN reads the weights in place (its no-copy kernel),
  // which keeps its pace only on wide column blocks.
  const int64_t min_cols = rows < kFewRows && deep ? 256 : 128;
  const int64_t wanted = WantedTiles(rows * cols * std::max<int64_t>(s.taps * s.depth, 1));
  int64_t row_parts = 1, col_parts = 1;
  while (row_parts * col_parts < wanted) {
    if (ColBlock(cols, 2 * col_parts) >= kWideCols) {
      col_parts *= 2;
    } else if (RowBlock(rows, 2 * row_parts) >= min_rows) {
      row_parts *= 2;
    } else if (ColBlock(cols, 2 * col_parts) >= min_cols) {
      col_parts *= 2;
    } else {
      break;
    }
  }
  // A mid-sized product that those limits leave in fewer than 8 tiles (CNN1's
  // aux product stopped at 2) would keep most of an 8-core machine idle for
  // a millisecond or more. Such tiles are split further, down to half those
  // sizes (a shallow product is already at its least rows, and one with few
  // rows keeps its wide columns): each call is a little slower, far less
  // than the idle time saved.
  constexpr int64_t kSpreadTiles = 8;
  const int64_t spread = std::min(wanted, kSpreadTiles);
  const int64_t spread_rows = deep ? min_rows / 2 : min_rows;
  const int64_t spread_cols = rows < kFewRows && deep ? min_cols : min_cols / 2;
  while (row_parts * col_parts < spread) {
    if (RowBlock(rows, 2 * row_parts) >= spread_rows) {
      row_parts *= 2;
    } else if (ColBlock(cols, 2 * col_parts) >= spread_cols) {
      col_parts *= 2;
    } else {
      break;
    }
  }
  plan.row_block = RowBlock(rows, row_parts);
  plan.col_block = std::min(cols, ColBlock(cols, col_parts));
}

// The grid for the few-row kernel: every tile holds all rows (each weight
// panel is copied once per run), and columns are divided among the threads
// in blocks of at least 128, over which the copy of A's rows is shared.
void FewRowGrid(const ProductShape& s, int64_t rows, int64_t cols, TilePlan& plan) {
  constexpr int64_t kMinCols = 128;
  const int64_t wanted = WantedTiles(rows * cols * std::max<int64_t>(s.taps * s.depth, 1));
  int64_t col_parts = 1;
  while (col_parts < wanted && ColBlock(cols, 2 * col_parts) >= kMinCols) col_parts *= 2;
  plan.row_block = rows;
  plan.col_block = std::min(cols, ColBlock(cols, col_parts));
}

// How deep each inner-kernel call of a product goes. With few rows, oneDNN
// keeps its pace only on shallow calls: on these shapes it reached about
// 115 GFLOP/s with 128-deep calls against 85 with one 2048-deep call. With
// more rows, one call is best.
int64_t InnerDepthBlock(int64_t rows, int64_t depth) {
  constexpr int64_t kShallow = 128;
  return rows < kFewRows && depth >= 4 * kShallow ? kShallow : std::max<int64_t>(depth, 1);
}

// The one rule for copying weight panels ahead of the inner kernel. oneDNN's
// AVX2 kernels (and below) read narrow panels slowly from weight rows a
// multiple of 2 KB apart (512 floats): on an AMD EPYC (Zen 3) a CNN2 conv1
// tile ran at 32-41 GFLOP/s in place and at 61-77 from a copied panel, and
// on an Intel Xeon under the AVX2 cap copying still gains about 5 %. Its
// AVX-512 kernels lose about 3 % to the copy there, and Eigen's kernel
// copies by itself. A tile as wide as the weights reads contiguous rows
// already, and a copy pays only when enough rows reuse it.
bool MayCopyWeightPanels(const Kernels& k) { return k.onednn && !k.avx512; }

bool CopiesWeightPanels(const ProductShape& s, const Kernels& k, const TilePlan& grid) {
  return MayCopyWeightPanels(k) && !s.transposed && !s.grouped && s.weight_cols % 512 == 0 &&
         grid.col_block < s.weight_cols && grid.row_block >= kFewRows;
}

// The few-row kernel stands in for oneDNN only.
bool UsesFewRowKernel(const Kernels& k) { return k.onednn && k.few_rows != FewRowIsa::kNone; }

}  // namespace

const char* TileKernelName(TileKernel kernel) {
  switch (kernel) {
    case TileKernel::kInner:
      return "inner";
    case TileKernel::kInnerPanel:
      return "inner, panels copied";
    case TileKernel::kFewRows:
      return "few-row";
  }
  return "?";
}

TilePlan PlanProduct(const ProductShape& s, const Kernels& k) {
  TilePlan plan;
  plan.rows = std::max<int64_t>(s.rows, 1);
  plan.cols = std::max<int64_t>(s.cols, 1);
  // The few-row kernel sums every row alike and reads its weights from
  // copied panels, whatever the rows' spacing; it does not take transposed
  // or grouped operands, which the networks never pass.
  if (UsesFewRowKernel(k) && plan.rows < kFewRows && !s.transposed && !s.grouped) {
    FewRowGrid(s, plan.rows, plan.cols, plan);
    plan.kernel = TileKernel::kFewRows;
    plan.depth_block = std::max<int64_t>(s.depth, 1);
    plan.row_split = plan.last_row_split = RowSplit{1, {plan.row_block, 0, 0}};
    plan.scratch_floats = FewRowScratchFloats();
    return plan;
  }
  InnerGrid(s, plan.rows, plan.cols, plan);
  plan.depth_block = InnerDepthBlock(plan.rows, s.depth);
  const int64_t last_rows = plan.rows - (plan.row_tiles() - 1) * plan.row_block;
  auto split = [&plan](int64_t rows) {
    return plan.rows < kFewRows ? SplitRows(rows) : RowSplit{1, {rows, 0, 0}};
  };
  plan.row_split = split(plan.row_block);
  plan.last_row_split = split(last_rows);
  if (CopiesWeightPanels(s, k, plan)) {
    plan.kernel = TileKernel::kInnerPanel;
    // A panel holds kInnerPanelDepth rows of its columns: a deeper product
    // is copied and summed that many rows at a time.
    plan.depth_block = std::min(plan.depth_block, kInnerPanelDepth);
    plan.scratch_floats = plan.depth_block * std::min(plan.col_block, kInnerPanelCols);
  }
  return plan;
}

int64_t ScratchFloatsFor(const Kernels& k) {
  int64_t floats = 0;
  if (MayCopyWeightPanels(k)) floats = kInnerPanelFloats;
  if (UsesFewRowKernel(k)) floats = std::max(floats, FewRowScratchFloats());
  return floats;
}

RowSplit SplitRows(int64_t rows) {
  constexpr int64_t kMinCall = 4, kMaxCall = 72;
  auto alike = [](int64_t n) {
    return n >= kMinCall && n <= kMaxCall && (n % 6 == 0 || n % 6 == 4 || n % 6 == 5);
  };
  if (rows >= kFewRows || rows < kMinCall || alike(rows)) return RowSplit{1, {rows, 0, 0}};
  // The largest first call that leaves an alike rest: two calls cover every
  // remainder but one, which takes three.
  for (int64_t a = std::min(kMaxCall, rows - kMinCall); a >= kMinCall; --a) {
    if (alike(a) && alike(rows - a)) return RowSplit{2, {a, rows - a, 0}};
  }
  for (int64_t a = std::min(kMaxCall, rows - 2 * kMinCall); a >= kMinCall; --a) {
    if (!alike(a)) continue;
    for (int64_t b = std::min(kMaxCall, rows - a - kMinCall); b >= kMinCall; --b) {
      if (alike(b) && alike(rows - a - b)) return RowSplit{3, {a, b, rows - a - b}};
    }
  }
  return RowSplit{1, {rows, 0, 0}};
}

}  // namespace cpu
}  // namespace xla
