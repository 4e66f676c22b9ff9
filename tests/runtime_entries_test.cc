// The two runtime entries against plainly written double-precision
// references, over a table of shapes, for several thread counts and for
// whichever inner kernel the process environment selects (ctest runs this
// binary once per kernel).

#define EIGEN_USE_THREADS
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unsupported/Eigen/CXX11/Tensor>

#include "runtime/xla/instance_runtime.h"
#include <vector>

#include "runtime/xla/executable_run_options.h"
#include "runtime/xla/gemm_kernel.h"
#include "runtime/xla/runtime_conv2d.h"
#include "runtime/xla/runtime_matmul.h"
#include "runtime/xla/tile_plan.h"
#include "support/synthetic.h"
#include "tests/test_support.h"

namespace {

using orvane2::testing::Bits;

// A float sum of K products, in any order, is within K * 2^-24 * sum|terms|
// of the exact sum (first-order bound of recursive summation); two more units
// cover the final rounding and the product roundings.
double Tolerance(double abs_sum, int64_t terms) {
  return (static_cast<double>(terms) + 2.0) * std::ldexp(1.0, -24) * abs_sum + 1e-30;
}

struct Pool {
  explicit Pool(int threads) : pool(threads), device(&pool, threads) {
    options.set_intra_op_thread_pool(&device);
  }
  xla::cpu::RuntimeThreadPool<> pool;
  Eigen::ThreadPoolDevice device;
  xla::ExecutableRunOptions options;
};

std::vector<float> RandomVector(size_t n, uint64_t seed) {
  orvane2::synthetic::Rng rng(seed);
  std::vector<float> v(n);
  for (auto& x : v) x = rng.Uniform(-1.0f, 1.0f);
  return v;
}

const int kThreadCounts[] = {1, 2, 3, 8};

// ---------------------------------------------------------------- matmul

struct MatMulCase {
  int64_t m, n, k;
  int32_t transpose_lhs, transpose_rhs;
};

void CheckMatMul(const MatMulCase& c) {
  SCOPED_TRACE(::testing::Message() << "m=" << c.m << " n=" << c.n << " k=" << c.k
                                    << " tl=" << c.transpose_lhs << " tr=" << c.transpose_rhs);
  std::vector<float> lhs = RandomVector(c.m * c.k, 1 + c.m);
  std::vector<float> rhs = RandomVector(c.k * c.n, 2 + c.n);
  auto left = [&](int64_t i, int64_t l) -> double {
    return c.transpose_lhs ? lhs[l + i * c.k] : lhs[i + l * c.m];
  };
  auto right = [&](int64_t l, int64_t j) -> double {
    return c.transpose_rhs ? rhs[j + l * c.n] : rhs[l + j * c.k];
  };
  std::vector<float> first;
  for (int threads : kThreadCounts) {
    Pool pool(threads);
    std::vector<float> out(c.m * c.n + 1, -7.0f);
    __xla_cpu_runtime_EigenMatMulF32(&pool.options, out.data(), lhs.data(), rhs.data(), c.m, c.n,
                                     c.k, c.transpose_lhs, c.transpose_rhs);
    ASSERT_EQ(out.back(), -7.0f) << "wrote past the output";
    for (int64_t j = 0; j < c.n; ++j) {
      for (int64_t i = 0; i < c.m; ++i) {
        double sum = 0, abs_sum = 0;
        for (int64_t l = 0; l < c.k; ++l) {
          sum += left(i, l) * right(l, j);
          abs_sum += std::fabs(left(i, l) * right(l, j));
        }
        ASSERT_NEAR(out[i + j * c.m], sum, Tolerance(abs_sum, c.k)) << "i=" << i << " j=" << j;
      }
    }
    out.pop_back();
    // The division into tiles does not depend on the thread count.
    if (first.empty()) {
      first = out;
    } else {
      ASSERT_EQ(0, std::memcmp(first.data(), out.data(), out.size() * sizeof(float)))
          << "threads=" << threads;
    }
  }
}

TEST(RuntimeMatMul, TwoByTwoExample) {
  Pool pool(2);
  float lhs[4] = {1, 2, 3, 4}, rhs[4] = {5, 6, 7, 8}, out[4] = {};
  __xla_cpu_runtime_EigenMatMulF32(&pool.options, out, lhs, rhs, 2, 2, 2, 0, 0);
  const float expected[4] = {23, 34, 31, 46};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Bits(expected[i]), Bits(out[i])) << i;
}

TEST(RuntimeMatMul, MatchesReference) {
  const MatMulCase cases[] = {
      {1, 1, 1, 0, 0},
      {3, 5, 7, 0, 0},
      {7, 3, 5, 1, 0},
      {5, 7, 3, 0, 1},
      {6, 4, 9, 1, 1},
      {33, 17, 65, 0, 0},
      {2048, 50, 37, 0, 0},
      {256, 250, 300, 0, 0},
      {130, 70, 129, 1, 1},
      {1024, 3, 200, 0, 1},
      // Few columns and a deep sum: summed in depth blocks, the last one short.
      {300, 20, 600, 0, 0},
      {300, 20, 600, 1, 0},
      {96, 9, 530, 0, 1},
      {64, 30, 777, 1, 1},
      // An empty sum: the product is all zeros.
      {5, 3, 0, 0, 0},
      // Wide weights read in narrow panels (packed on AVX2 and below), with
      // a depth beyond one packed panel's and a last panel that is short.
      {512, 120, 2100, 0, 0}, {1536, 120, 64, 0, 0},
  };
  for (const auto& c : cases) CheckMatMul(c);
}

// ----------------------------------------------------------------- conv2d

struct ConvCase {
  const char* name;
  int64_t batch, in_rows, in_cols, channels, kernel_rows, kernel_cols, filters;
  int64_t row_stride, col_stride, pad_top, pad_bottom, pad_left, pad_right;
  int64_t in_row_dil, in_col_dil, k_row_dil, k_col_dil, groups;

  int64_t OutSize(int64_t in, int64_t in_dil, int64_t pad0, int64_t pad1, int64_t k, int64_t k_dil,
                  int64_t stride) const {
    return ((in - 1) * in_dil + 1 + pad0 + pad1 - ((k - 1) * k_dil + 1)) / stride + 1;
  }
  int64_t out_rows() const {
    return OutSize(in_rows, in_row_dil, pad_top, pad_bottom, kernel_rows, k_row_dil, row_stride);
  }
  int64_t out_cols() const {
    return OutSize(in_cols, in_col_dil, pad_left, pad_right, kernel_cols, k_col_dil, col_stride);
  }
};

void CheckConv(const ConvCase& c) {
  SCOPED_TRACE(c.name);
  const int64_t kc = c.channels / c.groups, fg = c.filters / c.groups;
  const int64_t out_rows = c.out_rows(), out_cols = c.out_cols();
  std::vector<float> in = RandomVector(c.batch * c.in_rows * c.in_cols * c.channels, 11);
  std::vector<float> kernel = RandomVector(c.kernel_rows * c.kernel_cols * kc * c.filters, 12);

  // Plain definition: spread the input by its dilation, frame it with zeros,
  // cross-correlate.
  const size_t out_size = c.batch * out_rows * out_cols * c.filters;
  std::vector<double> ref(out_size), ref_abs(out_size);
  for (int64_t b = 0; b < c.batch; ++b)
    for (int64_t r = 0; r < out_rows; ++r)
      for (int64_t col = 0; col < out_cols; ++col)
        for (int64_t f = 0; f < c.filters; ++f) {
          const int64_t g = f / fg;
          double sum = 0, abs_sum = 0;
          for (int64_t i = 0; i < c.kernel_rows; ++i)
            for (int64_t j = 0; j < c.kernel_cols; ++j) {
              const int64_t y = r * c.row_stride + i * c.k_row_dil - c.pad_top;
              const int64_t x = col * c.col_stride + j * c.k_col_dil - c.pad_left;
              if (y < 0 || x < 0 || y % c.in_row_dil || x % c.in_col_dil) continue;
              const int64_t yi = y / c.in_row_dil, xi = x / c.in_col_dil;
              if (yi >= c.in_rows || xi >= c.in_cols) continue;
              for (int64_t ch = 0; ch < kc; ++ch) {
                const double term =
                    double(in[((b * c.in_rows + yi) * c.in_cols + xi) * c.channels + g * kc + ch]) *
                    kernel[((i * c.kernel_cols + j) * kc + ch) * c.filters + f];
                sum += term;
                abs_sum += std::fabs(term);
              }
            }
          const size_t o = ((b * out_rows + r) * out_cols + col) * c.filters + f;
          ref[o] = sum;
          ref_abs[o] = abs_sum;
        }

  std::vector<float> first;
  for (int threads : kThreadCounts) {
    Pool pool(threads);
    std::vector<float> out(out_size + 1, std::nanf(""));
    out.back() = -7.0f;
    __xla_cpu_runtime_EigenConvF32(&pool.options, out.data(), in.data(), kernel.data(), c.batch,
                                   c.in_rows, c.in_cols, c.channels, c.kernel_rows, c.kernel_cols,
                                   kc, c.filters, out_rows, out_cols, c.row_stride, c.col_stride,
                                   c.pad_top, c.pad_bottom, c.pad_left, c.pad_right, c.in_row_dil,
                                   c.in_col_dil, c.k_row_dil, c.k_col_dil, c.groups);
    ASSERT_EQ(out.back(), -7.0f) << "wrote past the output";
    for (size_t o = 0; o < out_size; ++o) {
      ASSERT_NEAR(out[o], ref[o], Tolerance(ref_abs[o], c.kernel_rows * c.kernel_cols * kc))
          << "element " << o << " threads=" << threads;
    }
    out.pop_back();
    if (first.empty()) {
      first = out;
    } else {
      ASSERT_EQ(0, std::memcmp(first.data(), out.data(), out.size() * sizeof(float)))
          << "threads=" << threads;
    }
  }
}

TEST(RuntimeConv2D, OneDimensionalFormsOfTheNetworks) {
  // name, batch, rows, cols, ch, krows, kcols, filters, strides, pads (t, b, l, r),
  // input dilations, kernel dilations, groups
  const ConvCase cases[] = {
      {"same 3 taps", 1, 1, 37, 24, 1, 3, 20, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1},
      {"same 3 taps, one frame", 1, 1, 1, 8, 1, 3, 4, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1},
      {"same 7 taps", 1, 1, 50, 30, 1, 7, 36, 1, 1, 0, 0, 3, 3, 1, 1, 1, 1, 1},
      {"same 7 taps, short input", 1, 1, 4, 8, 1, 7, 8, 1, 1, 0, 0, 3, 3, 1, 1, 1, 1, 1},
      {"down-sampling", 1, 1, 40, 16, 1, 3, 24, 1, 2, 0, 0, 0, 1, 1, 1, 1, 1, 1},
      {"up-sampling", 1, 1, 25, 16, 1, 3, 12, 1, 1, 0, 0, 2, 1, 1, 2, 1, 1, 1},
      {"same 3 taps, stream size", 1, 1, 250, 64, 1, 3, 64, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1},
      {"up-sampling, wide", 1, 1, 100, 256, 1, 3, 128, 1, 1, 0, 0, 2, 1, 1, 2, 1, 1, 1},
      // 512 filters or more: narrow panels of them are packed on AVX2.
      {"same 3 taps, wide filters", 1, 1, 200, 64, 1, 3, 512, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1},
      {"down-sampling, wide filters", 1, 1, 120, 40, 1, 3, 1024, 1, 2, 0, 0, 0, 1, 1, 1, 1, 1, 1},
  };
  for (const auto& c : cases) CheckConv(c);
}

TEST(RuntimeConv2D, GeneralSizes) {
  const ConvCase cases[] = {
      {"2-D kernel with padding", 2, 5, 6, 3, 3, 2, 4, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1},
      {"row and column strides", 1, 9, 11, 4, 3, 3, 5, 2, 3, 1, 0, 2, 1, 1, 1, 1, 1, 1},
      {"input dilation both ways", 1, 4, 5, 3, 2, 3, 2, 1, 1, 1, 1, 2, 0, 2, 3, 1, 1, 1},
      {"kernel dilation", 1, 7, 12, 2, 2, 3, 3, 1, 2, 0, 0, 1, 1, 1, 1, 2, 3, 1},
      {"stride with input dilation", 1, 1, 13, 5, 1, 4, 6, 1, 3, 0, 0, 2, 2, 1, 2, 1, 1, 1},
      {"feature groups", 2, 3, 8, 6, 1, 3, 9, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 3},
      {"padding wider than the kernel", 1, 2, 3, 2, 2, 2, 2, 1, 1, 2, 2, 4, 4, 1, 1, 1, 1, 1},
  };
  for (const auto& c : cases) CheckConv(c);
}

TEST(RuntimeConv2D, EdgeFramesOfTheOneDimensionalForms) {
  // One input channel and one filter with a kernel of distinct powers of two
  // show which taps reach each edge frame, exactly.
  Pool pool(2);
  const float in[4] = {1, 10, 100, 1000};
  const float kernel[3] = {1, 2, 4};
  auto conv = [&](int64_t out_cols, int64_t stride, int64_t pad_l, int64_t pad_r, int64_t dil) {
    std::vector<float> out(out_cols);
    __xla_cpu_runtime_EigenConvF32(&pool.options, out.data(), const_cast<float*>(in),
                                   const_cast<float*>(kernel), 1, 1, 4, 1, 1, 3, 1, 1, 1, out_cols,
                                   1, stride, 0, 0, pad_l, pad_r, 1, dil, 1, 1, 1);
    return out;
  };
  // same-length: frame 0 has no K[0] term, frame L-1 no K[2] term.
  EXPECT_EQ(conv(4, 1, 1, 1, 1),
            (std::vector<float>{1 * 2 + 10 * 4, 1 + 20 + 400, 10 + 200 + 4000, 100 + 2000}));
  // down-sampling: the last frame's third tap falls on the zero frame.
  EXPECT_EQ(conv(2, 2, 0, 1, 1), (std::vector<float>{1 + 20 + 400, 100 + 2000}));
  // up-sampling: frame 0 = in[0]K[2], frame 1 = in[0]K[1], last = in[L-1]K[1].
  EXPECT_EQ(conv(8, 1, 2, 1, 2),
            (std::vector<float>{4, 2, 1 + 40, 20, 10 + 400, 200, 100 + 4000, 2000}));
}

// -------------------------------------------------------------- tile plan

TEST(RuntimeTilePlan, FewRowsGoInCallsThatSumEveryRowAlike) {
  for (int64_t rows = 1; rows < 100; ++rows) {
    SCOPED_TRACE(rows);
    const xla::cpu::RowSplit split = xla::cpu::SplitRows(rows);
    int64_t total = 0;
    for (int part = 0; part < split.count; ++part) {
      const int64_t n = split.rows[part];
      total += n;
      // Seven rows have no such split (4 + 3 leaves a short block); fewer
      // than four rows fit in one block of the kernel, which sums them alike.
      if (rows >= 4 && rows != 7) {
        EXPECT_GE(n, 4);
        EXPECT_LE(n, 72);
        EXPECT_TRUE(n % 6 == 0 || n % 6 == 4 || n % 6 == 5) << n;
      }
    }
    EXPECT_EQ(total, rows);
  }
  EXPECT_EQ(xla::cpu::SplitRows(50).count, 2);  // FFNN's 50 frames
  EXPECT_EQ(xla::cpu::SplitRows(800).count, 1);
}

// ------------------------------------------------- the plan, as the entries act on it

// Where each kernel call of a product read its weights, and how deep it went.
std::atomic<uintptr_t> weights_begin{0}, weights_end{0};
std::atomic<int64_t> calls_in_place{0}, calls_on_copies{0}, deepest_call{0}, shallowest_call{0};

bool WatchingKernel(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float* a,
                    int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  const auto at = reinterpret_cast<uintptr_t>(b);
  (at >= weights_begin.load() && at < weights_end.load() ? calls_in_place : calls_on_copies)
      .fetch_add(1);
  int64_t deepest = deepest_call.load();
  while (k > deepest && !deepest_call.compare_exchange_weak(deepest, k)) {
  }
  int64_t shallowest = shallowest_call.load();
  while (k < shallowest && !shallowest_call.compare_exchange_weak(shallowest, k)) {
  }
  return xla::cpu::DefaultGemm(trans_a, trans_b, m, n, k, a, lda, b, ldb, beta, c, ldc);
}

TEST(RuntimeMatMul, EntryCopiesWeightPanelsExactlyWhereThePlanSays) {
  struct Shape {
    int64_t m, n, k;  // weights k x m (row-major), n frames
  };
  const Shape shapes[] = {{1024, 400, 1024}, {1000, 400, 1024}, {1024, 200, 300},
                          {256, 200, 4096},  {2048, 50, 600},   {2048, 60, 1024},
                          {96, 30, 64}};
  Pool pool(3);
  int kinds_seen[3] = {0, 0, 0};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(::testing::Message() << "m=" << s.m << " n=" << s.n << " k=" << s.k);
    xla::cpu::ProductShape shape;
    shape.rows = s.n;
    shape.cols = s.m;
    shape.depth = s.k;
    shape.weight_cols = s.m;
    const xla::cpu::TilePlan plan =
        xla::cpu::PlanProduct(shape, xla::cpu::ProcessKernels());
    std::vector<float> weights = RandomVector(s.k * s.m, 3), frames = RandomVector(s.n * s.k, 4);
    std::vector<float> out(s.m * s.n);
    weights_begin.store(reinterpret_cast<uintptr_t>(weights.data()));
    weights_end.store(reinterpret_cast<uintptr_t>(weights.data() + weights.size()));
    calls_in_place.store(0);
    calls_on_copies.store(0);
    deepest_call.store(0);
    shallowest_call.store(INT64_MAX);
    xla::cpu::SetGemmKernelForTesting(&WatchingKernel);
    __xla_cpu_runtime_EigenMatMulF32(&pool.options, out.data(), weights.data(), frames.data(), s.m,
                                     s.n, s.k, 0, 0);
    xla::cpu::SetGemmKernelForTesting(nullptr);
    ++kinds_seen[static_cast<int>(plan.kernel)];
    EXPECT_GT(calls_in_place.load() + calls_on_copies.load(), 0);
    switch (plan.kernel) {
      case xla::cpu::TileKernel::kInnerPanel:
        EXPECT_EQ(calls_in_place.load(), 0) << "a tile read its weights in place";
        EXPECT_GT(calls_on_copies.load(), 0);
        break;
      case xla::cpu::TileKernel::kInner:
        EXPECT_EQ(calls_on_copies.load(), 0) << "a tile read a copy";
        EXPECT_LE(deepest_call.load(), plan.depth_block);
        break;
      case xla::cpu::TileKernel::kFewRows:
        // The few-row kernel shows each tile whole, on the weights in place,
        // before it computes it from its own copies.
        EXPECT_EQ(calls_on_copies.load(), 0);
        EXPECT_EQ(calls_in_place.load(), plan.tiles());
        EXPECT_EQ(shallowest_call.load(), s.k);
        break;
    }
  }
  // The table reaches every kernel this process plans for.
  const xla::cpu::Kernels& k = xla::cpu::ProcessKernels();
  EXPECT_GT(kinds_seen[static_cast<int>(xla::cpu::TileKernel::kInner)], 0);
  EXPECT_EQ(kinds_seen[static_cast<int>(xla::cpu::TileKernel::kInnerPanel)] > 0,
            k.onednn && !k.avx512);
  EXPECT_EQ(kinds_seen[static_cast<int>(xla::cpu::TileKernel::kFewRows)] > 0,
            k.few_rows != xla::cpu::FewRowIsa::kNone);
}

// -------------------------------------------------------------- the frame

TEST(RuntimeKernelChoice, FollowsTheEnvironment) {
  const char* value = std::getenv("TENSORFLOW_USE_CUSTOM_CONTRACTION_KERNEL");
  const bool eigen = value && (std::string(value) == "false" || std::string(value) == "0");
  EXPECT_EQ(!eigen, xla::cpu::ProcessKernels().onednn);
}

TEST(RuntimeEntriesDeathTest, AbortWithoutThreadPool) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  xla::ExecutableRunOptions options;
  float a[4] = {}, b[4] = {}, out[4] = {};
  EXPECT_DEATH(__xla_cpu_runtime_EigenMatMulF32(&options, out, a, b, 2, 2, 2, 0, 0),
               "^tensorflow/compiler/xla/service/cpu/runtime_matmul\\.cc:70 Failed "
               "XLA_LIGHTWEIGHT_QCHECK run_options->intra_op_thread_pool\\(\\) != nullptr\n$");
  EXPECT_DEATH(__xla_cpu_runtime_EigenConvF32(&options, out, a, b, 1, 1, 2, 1, 1, 1, 1, 1, 1, 2, 1,
                                              1, 0, 0, 0, 0, 1, 1, 1, 1, 1),
               "^tensorflow/compiler/xla/service/cpu/runtime_conv2d\\.cc:38 Failed "
               "XLA_LIGHTWEIGHT_QCHECK run_options->intra_op_thread_pool\\(\\) != nullptr\n$");
}

TEST(RunOptions, DefaultsAndRunIds) {
  xla::ExecutableRunOptions a, b;
  EXPECT_EQ(-1, a.device_ordinal());
  EXPECT_EQ(nullptr, a.intra_op_thread_pool());
  EXPECT_EQ(a.run_id().ToInt() + 1, b.run_id().ToInt());
}

}  // namespace
