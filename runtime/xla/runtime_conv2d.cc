#include "runtime/xla/runtime_conv2d.h"

#include <algorithm>
#include <numeric>

#include "runtime/xla/entry_support.h"
#include "runtime/xla/executable_run_options.h"
#include "runtime/xla/tile_plan.h"

namespace {

using xla::cpu::TilePlan;

int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t CeilDiv(int64_t a, int64_t b) { return -FloorDiv(-a, b); }

// Output positions c in [first, first + count * step) read input position
// `input_first` + i * `input_step` for the i-th of them.
struct Progression {
  int64_t first = 0, count = 0, step = 1, input_first = 0, input_step = 1;
};

// The output positions in [begin, end) whose tap lands on a real input
// position: x = c * stride + offset must be >= 0, a multiple of the input
// dilation, and below input_size * dilation.
Progression TapPositions(int64_t begin, int64_t end, int64_t stride, int64_t offset,
                         int64_t dilation, int64_t input_size) {
  Progression p;
  const int64_t lo = std::max(begin, CeilDiv(-offset, stride));
  const int64_t hi = std::min(end - 1, FloorDiv((input_size - 1) * dilation - offset, stride));
  if (lo > hi) return p;
  int64_t first = lo;
  while (first < lo + dilation && ((first * stride + offset) % dilation) != 0) ++first;
  if (first > hi || ((first * stride + offset) % dilation) != 0) return p;
  const int64_t g = std::gcd(stride, dilation);
  p.first = first;
  p.step = dilation / g;
  p.count = (hi - first) / p.step + 1;
  p.input_first = (first * stride + offset) / dilation;
  p.input_step = stride / g;
  return p;
}

// Each tile is a block of output columns x filters of one output row; the
// convolution is a sum, over kernel taps, of strided products of the input
// in place with the tap's channels x filters matrix. No patch matrix is built.
struct ConvJob {
  TilePlan plan;  // per output row: output columns x filters
  float* out;
  const float* in;
  const float* kernel;
  int64_t in_rows, in_cols, channels;
  int64_t kernel_rows, kernel_cols, filters;
  int64_t out_rows, out_cols;
  int64_t row_stride, col_stride, pad_top, pad_left;
  int64_t in_row_dilation, in_col_dilation, kernel_row_dilation, kernel_col_dilation;
  int64_t groups;

  static bool RunTile(const void* ctx, int64_t tile, xla::cpu::ScratchLease& scratch) {
    const ConvJob& job = *static_cast<const ConvJob*>(ctx);
    const TilePlan& plan = job.plan;
    const int64_t plane = tile / plan.tiles();  // batch * out_rows + output row
    const int64_t local = tile % plan.tiles();
    const int64_t batch = plane / job.out_rows;
    const int64_t row = plane % job.out_rows;
    const TilePlan::Tile t = plan.At(local);
    const int64_t c0 = t.row, c1 = t.row + t.rows;  // output columns
    const int64_t f0 = t.col, f1 = t.col + t.cols;  // filters

    float* out = job.out + (plane * job.out_cols) * job.filters;
    const int64_t group_channels = job.channels / job.groups;
    const int64_t group_filters = job.filters / job.groups;

    // Adds (or, with beta 0, stores) kernel tap (i, j)'s share of filters
    // [p0, p1) of the tile; false when the tap meets no input in this tile.
    // A kernel failure is kept in `ok`.
    bool ok = true;
    auto apply_tap = [&](int64_t i, int64_t j, float beta, bool only_if_covering, int64_t p0,
                         int64_t p1) {
      const Progression rows =
          TapPositions(row, row + 1, job.row_stride, i * job.kernel_row_dilation - job.pad_top,
                       job.in_row_dilation, job.in_rows);
      if (rows.count == 0) return false;
      const Progression cols =
          TapPositions(c0, c1, job.col_stride, j * job.kernel_col_dilation - job.pad_left,
                       job.in_col_dilation, job.in_cols);
      if (cols.count == 0) return false;
      if (only_if_covering && (cols.first != c0 || cols.step != 1 || cols.count != c1 - c0)) {
        return false;
      }
      const float* in_row =
          job.in + ((batch * job.in_rows + rows.input_first) * job.in_cols) * job.channels;
      const float* tap = job.kernel + (i * job.kernel_cols + j) * group_channels * job.filters;
      for (int64_t g = p0 / group_filters; g * group_filters < p1; ++g) {
        const int64_t g0 = std::max(p0, g * group_filters);
        const int64_t g1 = std::min(p1, (g + 1) * group_filters);
        const float* a = in_row + cols.input_first * job.channels + g * group_channels;
        const int64_t lda = cols.input_step * job.channels;
        float* c = out + cols.first * job.filters + g0;
        const int64_t ldc = cols.step * job.filters;
        ok = ok && xla::cpu::TileProduct(plan, scratch, false, false, cols.count, g1 - g0,
                                         group_channels, a, lda, tap + g0, job.filters,
                                         beta != 0.0f, c, ldc);
      }
      return true;
    };

    // Copied panels go one after another, each through every tap, so that a
    // panel is copied once per tap and stays in cache while it is used.
    const int64_t width = plan.kernel == xla::cpu::TileKernel::kInnerPanel ? xla::cpu::kInnerPanelCols
                                                                          : f1 - f0;
    for (int64_t p0 = f0; p0 < f1; p0 += width) {
      const int64_t p1 = std::min(f1, p0 + width);
      // The first tap that reaches every output position of the tile stores
      // its product; the others add theirs. Without such a tap the tile is
      // cleared first, since some positions may meet no input at all.
      int64_t first = -1;
      for (int64_t t = 0; t < job.kernel_rows * job.kernel_cols && first < 0; ++t) {
        if (apply_tap(t / job.kernel_cols, t % job.kernel_cols, 0.0f, true, p0, p1)) first = t;
      }
      if (first < 0) {
        for (int64_t c = c0; c < c1; ++c) {
          std::fill(out + c * job.filters + p0, out + c * job.filters + p1, 0.0f);
        }
      }
      for (int64_t t = 0; t < job.kernel_rows * job.kernel_cols; ++t) {
        if (t != first) apply_tap(t / job.kernel_cols, t % job.kernel_cols, 1.0f, false, p0, p1);
      }
    }
    return ok;
  }
};

}  // namespace

extern "C" void __xla_cpu_runtime_EigenConvF32(
    const void* run_options_ptr, float* out, float* lhs, float* rhs, int64_t input_batch,
    int64_t input_rows, int64_t input_cols, int64_t input_channels, int64_t kernel_rows,
    int64_t kernel_cols, int64_t kernel_channels, int64_t kernel_filters, int64_t output_rows,
    int64_t output_cols, int64_t row_stride, int64_t col_stride, int64_t padding_top,
    int64_t padding_bottom, int64_t padding_left, int64_t padding_right, int64_t lhs_row_dilation,
    int64_t lhs_col_dilation, int64_t rhs_row_dilation, int64_t rhs_col_dilation,
    int64_t feature_group_count) {
  const auto* run_options = static_cast<const xla::ExecutableRunOptions*>(run_options_ptr);
  if (run_options->intra_op_thread_pool() == nullptr) {
    // The path and line are the failed check's own text, as hosts know it
    // from the original runtime; they do not name this file.
    xla::cpu::FailMissingThreadPool("tensorflow/compiler/xla/service/cpu/runtime_conv2d.cc", 38);
  }
  bool* failed = run_options->failure_record();
  // After a failed product the run's result is discarded anyway.
  if (input_batch <= 0 || output_rows <= 0 || output_cols <= 0 || kernel_filters <= 0 ||
      (failed != nullptr && *failed)) {
    return;
  }
  ConvJob job;
  job.out = out;
  job.in = lhs;
  job.kernel = rhs;
  job.in_rows = input_rows;
  job.in_cols = input_cols;
  job.channels = input_channels;
  job.kernel_rows = kernel_rows;
  job.kernel_cols = kernel_cols;
  job.filters = kernel_filters;
  job.out_rows = output_rows;
  job.out_cols = output_cols;
  job.row_stride = row_stride;
  job.col_stride = col_stride;
  job.pad_top = padding_top;
  job.pad_left = padding_left;
  job.in_row_dilation = lhs_row_dilation;
  job.in_col_dilation = lhs_col_dilation;
  job.kernel_row_dilation = rhs_row_dilation;
  job.kernel_col_dilation = rhs_col_dilation;
  job.groups = std::max<int64_t>(feature_group_count, 1);
  (void)kernel_channels;  // equals input_channels / groups
  (void)padding_bottom;   // implied by the output size
  (void)padding_right;
  const int64_t group_channels = input_channels / job.groups;
  xla::cpu::ProductShape shape;
  shape.rows = output_cols;
  shape.cols = kernel_filters;
  shape.depth = group_channels;
  shape.taps = kernel_rows * kernel_cols;
  shape.weight_cols = kernel_filters;
  shape.grouped = job.groups > 1;
  job.plan = xla::cpu::PlanProduct(shape, xla::cpu::ProcessKernels());
  const int64_t planes = input_batch * output_rows;
  xla::cpu::RunProduct(*run_options, planes * job.plan.tiles(), &ConvJob::RunTile, &job);
}
