// The FFNN compiled model: its static description and buffer block, and its
// output against a double-precision reference computed from the parameter
// file (not from the embedded copy the body reads).

#define EIGEN_USE_THREADS
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <unsupported/Eigen/CXX11/Tensor>

#include "runtime/xla/instance_runtime.h"
#include <vector>

#include "networks/compiled_models.h"
#include "runtime/xla/cpu_function_runtime.h"
#include "support/synthetic.h"
#include "tests/test_support.h"

namespace orvane2 {
namespace {

using xla::cpu_function_runtime::BufferInfo;
using Floats = std::vector<float, Eigen::aligned_allocator<float>>;

constexpr int64_t kFrames = 50, kInputs = 615, kHidden = 2048, kOutputs = 1024;

// ---- Frame ----

TEST(FfnnFrameTest, StaticDescription) {
  using F = XlaCompiledCpuFunction;
  const F::StaticData& data = FfnnModel::StaticData();
  EXPECT_EQ(&data, &FfnnModel::StaticData()) << "built once, the same ever after";
  EXPECT_EQ(F::raw_function(data), &FFNNBody);
  EXPECT_EQ(F::num_buffers(data), 8u);
  EXPECT_EQ(F::num_args(data), 1);
  EXPECT_EQ(F::num_variables(data), 0);
  EXPECT_EQ(F::result_index(data), 6u);
  ASSERT_NE(F::arg_index_table(data), nullptr);
  EXPECT_EQ(F::arg_index_table(data)[0], 5);

  // The two words of each entry as stored: size * 4 + kind, parameter number.
  const BufferInfo::Encoded want[8] = {
      {67108864, -1},  // W2, 16 MiB constant
      {67108864, -1},  // W3
      {33554432, -1},  // W4
      {20152320, -1},  // W1
      {819201, -1},    // output, temporary
      {492002, 0},     // input, entry parameter 0
      {33, -1},        // result tuple, 8-byte temporary
      {3276801, -1},   // the two areas, temporary
  };
  const BufferInfo* infos = F::buffer_infos(data);
  ASSERT_NE(infos, nullptr);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(infos[i].Encode().packed_kind_and_size, want[i].packed_kind_and_size) << i;
    EXPECT_EQ(infos[i].Encode().entry_param_number, want[i].entry_param_number) << i;
  }
}

TEST(FfnnFrameTest, BufferBlockLayout) {
  FfnnModel model;
  EXPECT_EQ(model.buffer_infos(), XlaCompiledCpuFunction::buffer_infos(FfnnModel::StaticData()));
  EXPECT_EQ(xla::cpu_function_runtime::AlignedBufferBytes(model.buffer_infos(), 8, true), 1147072u);
  auto* block = static_cast<char*>(model.buffer_block());
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
  void** table = model.buffer_table();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(table[i], nullptr) << "constant " << i;
  const struct {
    int buffer;
    int64_t offset;
  } placed[] = {{4, 0}, {5, 204800}, {6, 327808}, {7, 327872}};
  for (const auto& p : placed) EXPECT_EQ(table[p.buffer], block + p.offset) << p.buffer;

  EXPECT_EQ(model.arg_data(0), table[5]);
  Floats input(kFrames * kInputs);
  model.set_arg_data(0, input.data());
  EXPECT_EQ(table[5], input.data());
  EXPECT_EQ(model.arg_data(0), input.data());
}

// ---- Computation ----

// Exact result of the network on float inputs and parameters, in double,
// with a bound on how far a float evaluation lies from it.
//
// The worst-case bound (k u sum |x w| per product, errors carried through
// sum |e w|) comes out about 10^7 times the real error after four layers,
// too loose to notice a wrong bias. The bound here follows probabilistic
// rounding-error analysis instead (Higham and Mary, 2019): a float sum of k
// products, in any order or blocking, lies within lambda sqrt(k) u
// sum |x_l w_l| of the exact sum except with probability about
// 2k exp(-lambda^2 / 2); lambda = 8 makes that 5e-11 per unit. Errors
// already in a layer's inputs stem from independent roundings of different
// units, so they add in quadrature through the weights,
// sqrt(sum (e_l w_l)^2); the bias addition adds u |pre-activation|, and the
// ReLU widens nothing. On the synthetic parameters the bound is about 1000
// times the observed error and 100 times smaller than the effect of a
// swapped bias vector.
struct Reference {
  std::vector<double> y;      // frames x 1024
  std::vector<double> bound;  // frames x 1024
};

struct ParamFile {
  std::vector<float> data;
  const float* at(int64_t byte_offset) const { return data.data() + byte_offset / 4; }
  // Byte offsets of the block's arrangement: W2, W3, W4, W1, b1, b2, b3, b4.
  const float* w(int layer) const {
    static const int64_t kOffsets[] = {41943040, 0, 16777216, 33554432};
    return at(kOffsets[layer - 1]);
  }
  const float* b(int layer) const {
    static const int64_t kOffsets[] = {46981120, 46989312, 46997504, 47005696};
    return at(kOffsets[layer - 1]);
  }
};

Reference ComputeReference(const ParamFile& params, const float* x, int64_t frames) {
  constexpr double kU = 1.0 / (1 << 24);
  constexpr double kLambda = 8.0;
  const int64_t widths[] = {kInputs, kHidden, kHidden, kHidden, kOutputs};
  std::vector<double> in(x, x + frames * kInputs), err(in.size(), 0.0);
  for (int layer = 1; layer <= 4; ++layer) {
    const int64_t k = widths[layer - 1], m = widths[layer];
    const float* w = params.w(layer);
    const float* bias = params.b(layer);
    // Per unit: the exact sum, sum |x w| and sum (e w)^2.
    std::vector<double> z(frames * m, 0.0), abs_sum(frames * m, 0.0), err_sq(frames * m, 0.0);
    // A few frames at a time so their sums stay in cache while W streams by.
    constexpr int64_t kGroup = 8;
    for (int64_t f0 = 0; f0 < frames; f0 += kGroup) {
      const int64_t f1 = std::min(frames, f0 + kGroup);
      for (int64_t l = 0; l < k; ++l) {
        const float* row = w + l * m;
        for (int64_t f = f0; f < f1; ++f) {
          const double xv = in[f * k + l], ax = std::fabs(xv), e2 = err[f * k + l] * err[f * k + l];
          double* zf = &z[f * m];
          double* af = &abs_sum[f * m];
          double* qf = &err_sq[f * m];
          for (int64_t i = 0; i < m; ++i) {
            const double wv = row[i];
            zf[i] += xv * wv;
            af[i] += ax * std::fabs(wv);
            qf[i] += e2 * (wv * wv);
          }
        }
      }
    }
    const double rounding = kLambda * std::sqrt(static_cast<double>(k)) * kU;
    std::vector<double> bound(frames * m);
    for (int64_t f = 0; f < frames; ++f) {
      for (int64_t i = 0; i < m; ++i) {
        const int64_t j = f * m + i;
        z[j] += bias[i];
        bound[j] = rounding * abs_sum[j] + std::sqrt(err_sq[j]) + kU * std::fabs(z[j]);
        z[j] = std::max(z[j], 0.0);
      }
    }
    in = std::move(z);
    err = std::move(bound);
  }
  return Reference{std::move(in), std::move(err)};
}

class FfnnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    params_ = new ParamFile{testing::ReadFloatFile(ORVANE2_PARAM_DIR "/ffnn.bin")};
    ordinary_ = new Floats(kFrames * kInputs);
    synthetic::FillOrdinaryInput(ordinary_->data(), kFrames, kInputs, 615);
    if (params_->data.size() * 4 == kFfnnBytes) {
      ordinary_ref_ = new Reference(ComputeReference(*params_, ordinary_->data(), kFrames));
    }
  }
  static void TearDownTestSuite() {
    delete params_;
    delete ordinary_;
    delete ordinary_ref_;
  }
  void SetUp() override {
    ASSERT_EQ(params_->data.size() * 4, kFfnnBytes) << "parameter file";
    model_.set_thread_pool(&device_);
  }

  // Runs the model on `input` and returns a copy of its output.
  std::vector<float> Run(const Floats& input) {
    model_.set_arg_data(0, input.data());
    EXPECT_TRUE(model_.Run());
    const auto* y = static_cast<const float*>(model_.result_data(0));
    EXPECT_EQ(y, model_.buffer_table()[4]) << "the result tuple names the output buffer";
    return std::vector<float>(y, y + kFrames * kOutputs);
  }

  // Checks output frame f against reference frame rf.
  static void ExpectNearReference(const std::vector<float>& y, int64_t f, const Reference& ref,
                                  int64_t rf) {
    int failures = 0;
    for (int64_t i = 0; i < kOutputs && failures < 5; ++i) {
      const double got = y[f * kOutputs + i], want = ref.y[rf * kOutputs + i];
      // The absolute term covers denormals that a kernel may flush.
      const double tol = ref.bound[rf * kOutputs + i] + 1e-30;
      if (!(std::fabs(got - want) <= tol)) {
        ADD_FAILURE() << "frame " << f << " unit " << i << ": got " << got << ", want " << want
                      << " within " << tol;
        ++failures;
      }
    }
  }

  static constexpr size_t kFfnnBytes = 47009792;
  static ParamFile* params_;
  static Floats* ordinary_;
  static Reference* ordinary_ref_;

  xla::cpu::RuntimeThreadPool<> pool_{2};
  Eigen::ThreadPoolDevice device_{&pool_, 2};
  FfnnModel model_;
};

ParamFile* FfnnTest::params_ = nullptr;
Floats* FfnnTest::ordinary_ = nullptr;
Reference* FfnnTest::ordinary_ref_ = nullptr;

TEST_F(FfnnTest, OrdinaryInputMatchesReference) {
  const std::vector<float> y = Run(*ordinary_);
  for (int64_t f = 0; f < kFrames; ++f) ExpectNearReference(y, f, *ordinary_ref_, f);
  // Guard against a vacuous comparison: an ordinary input must leave a fair
  // share of units active after the last ReLU.
  const auto active = std::count_if(y.begin(), y.end(), [](float v) { return v > 0; });
  EXPECT_GT(active, static_cast<long>(y.size() / 10));
}

TEST_F(FfnnTest, PermutedFramesGivePermutedOutputs) {
  // Run the ordinary input first, so the permuted run also shows that no
  // value carries over from one run of an object to the next.
  Run(*ordinary_);
  std::vector<int64_t> perm(kFrames);
  std::iota(perm.begin(), perm.end(), 0);
  std::reverse(perm.begin(), perm.end());
  std::rotate(perm.begin(), perm.begin() + 17, perm.end());
  Floats permuted(kFrames * kInputs);
  for (int64_t f = 0; f < kFrames; ++f) {
    std::copy_n(ordinary_->data() + perm[f] * kInputs, kInputs, permuted.data() + f * kInputs);
  }
  const std::vector<float> y = Run(permuted);
  for (int64_t f = 0; f < kFrames; ++f) ExpectNearReference(y, f, *ordinary_ref_, perm[f]);
}

TEST_F(FfnnTest, ZeroInputGivesTheSameVectorInEveryFrame) {
  const Floats zeros(kFrames * kInputs, 0.0f);
  const Reference ref = ComputeReference(*params_, zeros.data(), 1);
  const std::vector<float> y = Run(zeros);
  for (int64_t f = 0; f < kFrames; ++f) ExpectNearReference(y, f, ref, 0);
}

// Every frame is computed alike, whatever its position and however many
// threads run: permuting the input frames permutes the output frames bit for
// bit, and an all-zero input gives every frame the same bits. ctest runs
// this under oneDNN's AVX2 kernels as well, whose row blocking treats a
// short last block of rows differently.
TEST_F(FfnnTest, FramesAreComputedAlikeBitForBit) {
  std::vector<int64_t> reversed(kFrames), shuffled(kFrames);
  std::iota(reversed.begin(), reversed.end(), 0);
  std::reverse(reversed.begin(), reversed.end());
  std::iota(shuffled.begin(), shuffled.end(), 0);
  synthetic::Rng rng(77);
  for (int64_t i = kFrames - 1; i > 0; --i) {
    std::swap(shuffled[i],
              shuffled[static_cast<int64_t>(rng.Uniform(0.0f, 1.0f) * (i + 1)) % (i + 1)]);
  }
  const Floats zeros(kFrames * kInputs, 0.0f);
  std::vector<float> first;
  for (int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    xla::cpu::RuntimeThreadPool<> pool(threads);
    Eigen::ThreadPoolDevice device(&pool, threads);
    FfnnModel model;
    model.set_thread_pool(&device);
    auto run = [&](const Floats& input) {
      model.set_arg_data(0, input.data());
      EXPECT_TRUE(model.Run());
      const auto* y = static_cast<const float*>(model.result_data(0));
      return std::vector<float>(y, y + kFrames * kOutputs);
    };
    const std::vector<float> y = run(*ordinary_);
    if (first.empty()) first = y;
    EXPECT_EQ(0, std::memcmp(first.data(), y.data(), y.size() * sizeof(float)))
        << "differs from the 1-thread run";
    for (const auto* perm : {&reversed, &shuffled}) {
      Floats permuted(kFrames * kInputs);
      for (int64_t f = 0; f < kFrames; ++f) {
        std::copy_n(ordinary_->data() + (*perm)[f] * kInputs, kInputs,
                    permuted.data() + f * kInputs);
      }
      const std::vector<float> yp = run(permuted);
      int64_t differing = 0;
      for (int64_t f = 0; f < kFrames; ++f) {
        for (int64_t i = 0; i < kOutputs; ++i) {
          differing +=
              testing::Bits(yp[f * kOutputs + i]) != testing::Bits(y[(*perm)[f] * kOutputs + i]);
        }
      }
      EXPECT_EQ(differing, 0) << "outputs not permuted bit for bit";
    }
    const std::vector<float> yz = run(zeros);
    int64_t differing = 0;
    for (int64_t f = 1; f < kFrames; ++f) {
      differing += std::memcmp(yz.data(), yz.data() + f * kOutputs, kOutputs * sizeof(float)) != 0;
    }
    EXPECT_EQ(differing, 0) << "frames of an all-zero input differ from frame 0";
  }
}

}  // namespace
}  // namespace orvane2
