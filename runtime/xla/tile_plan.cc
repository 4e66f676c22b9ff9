#include "runtime/xla/tile_plan.h"

#include <algorithm>

namespace xla {
namespace cpu {
namespace {

int64_t RoundUp(int64_t v, int64_t multiple) { return (v + multiple - 1) / multiple * multiple; }

}  // namespace

TilePlan PlanTiles(int64_t rows, int64_t cols, int64_t macs_per_element, int64_t depth) {
  // The tile count is a power of two (so it divides evenly among 2, 4 or 8
  // threads) that grows with the work, up to 16. Tiles are halved until there
  // are that many, but never below the sizes at which the inner kernel loses
  // its pace: a deep product (depth is the inner dimension of each kernel
  // call) needs a couple of hundred rows per call to amortise packing its
  // panels, a shallow one some fifty; narrow column blocks cost on either.
  // Columns are split first so each thread streams its own slice of weights.
  constexpr int64_t kTileMacs = int64_t{1} << 19;  // ~8 us on one core
  constexpr int64_t kMaxTiles = kMaxTilesPerPlan;
  constexpr int64_t kWideCols = 256;
  const bool deep = depth >= 512;
  const int64_t min_rows = deep ? 200 : 50;
  // With few rows oneDNN reads the weights in place (its no-copy kernel),
  // which keeps its pace only on wide column blocks.
  const int64_t min_cols = rows < kFewRows && deep ? 256 : 128;
  rows = std::max<int64_t>(rows, 1);
  cols = std::max<int64_t>(cols, 1);
  const int64_t macs = rows * cols * std::max<int64_t>(macs_per_element, 1);
  int64_t wanted = 1;
  while (wanted < kMaxTiles && 2 * wanted * kTileMacs <= macs) wanted *= 2;
  int64_t row_parts = 1, col_parts = 1;
  auto col_block = [&](int64_t parts) { return RoundUp((cols + parts - 1) / parts, 16); };
  auto row_block = [&](int64_t parts) { return (rows + parts - 1) / parts; };
  while (row_parts * col_parts < wanted) {
    if (col_block(2 * col_parts) >= kWideCols) {
      col_parts *= 2;
    } else if (row_block(2 * row_parts) >= min_rows) {
      row_parts *= 2;
    } else if (col_block(2 * col_parts) >= min_cols) {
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
    if (row_block(2 * row_parts) >= spread_rows) {
      row_parts *= 2;
    } else if (col_block(2 * col_parts) >= spread_cols) {
      col_parts *= 2;
    } else {
      break;
    }
  }
  return TilePlan{rows, cols, row_block(row_parts), std::min(cols, col_block(col_parts))};
}

int64_t DepthBlock(int64_t rows, int64_t depth) {
  // With few rows, the inner kernel keeps its pace only on shallow calls:
  // on these shapes oneDNN reaches about 115 GFLOP/s with 128-deep calls
  // against 85 with one 2048-deep call. With more rows, one call is best.
  constexpr int64_t kShallow = 128;
  return rows < kFewRows && depth >= 4 * kShallow ? kShallow : std::max<int64_t>(depth, 1);
}

bool PacksWeightPanel(int64_t weight_cols, int64_t tile_cols) {
  return weight_cols % 512 == 0 && tile_cols < weight_cols;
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
