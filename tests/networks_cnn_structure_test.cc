// Structural properties of the CNN body, driven stage by stage on CNN1 (the
// cheaper network; both share one body): what reaches what, what the aux
// path skips, NaN propagation, the input left alone, and CNN1's output
// mapping around input feature 0 and its channel ranges.

#define EIGEN_USE_THREADS
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <unsupported/Eigen/CXX11/Tensor>

#include "runtime/xla/instance_runtime.h"
#include <vector>

#include "networks/cnn_body.h"
#include "networks/compiled_models.h"
#include "support/synthetic.h"
#include "tests/test_support.h"

namespace orvane2 {
namespace {

using Floats = std::vector<float, Eigen::aligned_allocator<float>>;
using testing::Bits;

// Every size below comes from this shape, so it must describe the network that Run builds,
// Cnn1Network().
constexpr CnnShape kS = kCnn1Shape;

// Compares bit patterns, so +0 and -0 differ and a NaN matches only a NaN with the same bits.
bool SameBits(float a, float b) { return Bits(a) == Bits(b); }

// Every CnnRun the fixture builds shares the one model's arena and output buffer, so a later run
// overwrites an earlier one's tensors; tests copy out what they compare before building the next.
class Cnn1StagesTest : public ::testing::Test {
 protected:
  // The thread pool is attached once here, before any test calls Run or a stage.
  Cnn1StagesTest() : input_(kS.N * kS.F) {
    synthetic::FillOrdinaryInput(input_.data(), kS.N, kS.F, 2024);
    model_.set_thread_pool(&device_);
  }

  // A run over the model's own arena and output buffer.
  CnnRun Run(const float* input) {
    void** table = model_.buffer_table();
    return CnnRun(Cnn1Network(), &model_.run_options(), input, table[Cnn1Model::kArenaBuffer],
                  static_cast<float*>(table[Cnn1Model::kOutputBuffer]));
  }

  // The element count is the plan's byte size divided by 4, the size of a float.
  static std::vector<float> Copy(const CnnRun& run, CnnTensor t) {
    const float* p = run.tensor(t);
    return std::vector<float>(p, p + Cnn1Plan()[t].bytes / 4);
  }
  // Writes back v.size() floats, so v should come from Copy of the same tensor.
  static void Restore(const CnnRun& run, CnnTensor t, const std::vector<float>& v) {
    std::memcpy(run.tensor(t), v.data(), v.size() * sizeof(float));
  }

  // Frames (rows of `width` floats) in which a and b differ in any bit.
  static std::vector<int64_t> ChangedRows(const std::vector<float>& a, const std::vector<float>& b,
                                          int64_t width) {
    // Indices rise, so a row is pushed once, when it is first seen; b must be at least as long as
    // a. For width 4, differences at indices 1, 2 and 9 give rows {0, 2}.
    std::vector<int64_t> rows;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameBits(a[i], b[i]) && (rows.empty() || rows.back() != int64_t(i) / width)) {
        rows.push_back(int64_t(i) / width);
      }
    }
    return rows;
  }

  // The pool and device are declared before model_, so they are built before it and destroyed
  // after it.
  xla::cpu::RuntimeThreadPool<> pool_{2};
  Eigen::ThreadPoolDevice device_{&pool_, 2};
  Cnn1Model model_;
  Floats input_;
};

// Changes one step of one stream's initial state and follows it through three stream layers on
// otherwise identical tensors. Stream k may differ at layer L only if |k - stream| <= L, and it
// must differ there. Changed steps lie within 2L of the changed step. For example, a change at
// stream 0, step 100 reaches stream 1 at layer 1, stream 2 at layer 2 and stream 3 at layer 3, and
// stays within steps 94 to 106 at layer 3.
TEST_F(Cnn1StagesTest, StreamsReachNeighboursOneLayerAtATimeAndStepsTwoPerLayer) {
  CnnRun run = Run(input_.data());
  run.Front();
  std::vector<float> initial[kStreams];
  for (int k = 0; k < kStreams; ++k) initial[k] = Copy(run, StateTensor(k));
  const std::vector<float> aux = Copy(run, CnnTensor::kAuxProduct);

  constexpr int kDepth = 3;  // enough for stream 0 to reach stream 3
  // states[L - 1][k]: stream k after layer L, from the given initial states.
  auto layers = [&](const std::vector<float>* start) {
    std::vector<std::vector<std::vector<float>>> states(kDepth);
    for (int k = 0; k < kStreams; ++k) Restore(run, StateTensor(k), start[k]);
    Restore(run, CnnTensor::kAuxProduct, aux);
    for (int layer = 1; layer <= kDepth; ++layer) {
      run.StreamLayer(layer);
      for (int k = 0; k < kStreams; ++k) states[layer - 1].push_back(Copy(run, StateTensor(k)));
    }
    return states;
  };
  const auto base = layers(initial);

  const struct {
    int stream;
    int64_t step;
  } changes[] = {{0, 100}, {3, 100}, {1, 0}, {2, kS.T - 1}};
  for (const auto& change : changes) {
    SCOPED_TRACE(::testing::Message() << "stream " << change.stream << " step " << change.step);
    std::vector<float> start[kStreams];
    for (int k = 0; k < kStreams; ++k) start[k] = initial[k];
    for (int64_t c = 0; c < kS.C; ++c) start[change.stream][change.step * kS.C + c] += 1.0f;
    const auto changed = layers(start);
    for (int layer = 1; layer <= kDepth; ++layer) {
      for (int k = 0; k < kStreams; ++k) {
        const std::vector<int64_t> rows =
            ChangedRows(base[layer - 1][k], changed[layer - 1][k], kS.C);
        if (std::abs(k - change.stream) > layer) {
          EXPECT_TRUE(rows.empty()) << "stream " << k << " reached at layer " << layer;
        } else {
          EXPECT_FALSE(rows.empty()) << "stream " << k << " not reached at layer " << layer;
        }
        for (int64_t t : rows) {
          EXPECT_LE(std::abs(t - change.step), 2 * layer)
              << "stream " << k << " layer " << layer << " step " << t;
        }
      }
    }
  }
}

// Features below P must leave the aux product unchanged, and those from P up must change it. Conv1
// must see every feature, within three frames of the change.
TEST_F(Cnn1StagesTest, AuxPathSkipsTheLeadingFeatures) {
  const struct {
    int64_t feature;
    bool reaches_aux;
  } cases[] = {{0, false}, {kS.P - 1, false}, {kS.P, true}, {kS.F - 1, true}};
  constexpr int64_t kFrame = 501;

  // Runs only the three stages the test reads, in the order Gather, AuxProduct, Conv1.
  auto front = [&](const Floats& input, std::vector<float>* aux, std::vector<float>* conv1) {
    CnnRun run = Run(input.data());
    run.Gather();
    run.AuxProduct();
    run.Conv1();
    *aux = Copy(run, CnnTensor::kAuxProduct);
    *conv1 = Copy(run, CnnTensor::kConv1Out);
  };
  std::vector<float> aux, conv1;
  front(input_, &aux, &conv1);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "feature " << c.feature);
    Floats input = input_;
    input[kFrame * kS.F + c.feature] += 0.75f;
    std::vector<float> aux2, conv1b;
    front(input, &aux2, &conv1b);
    const std::vector<int64_t> aux_rows = ChangedRows(aux, aux2, 4 * kS.C);
    if (c.reaches_aux) {
      // Frame 501 lands in aux row 501 / 4 = 125, one aux row per four frames.
      EXPECT_EQ(aux_rows, std::vector<int64_t>{kFrame / 4});
    } else {
      EXPECT_TRUE(aux_rows.empty()) << "aux product changed";
    }
    const std::vector<int64_t> conv1_rows = ChangedRows(conv1, conv1b, kS.C1);
    EXPECT_FALSE(conv1_rows.empty()) << "conv1 reads every feature";
    for (int64_t n : conv1_rows) EXPECT_LE(std::abs(n - kFrame), 3) << n;
  }
}

// Feature 0 does not reach the aux product, so this NaN can reach the initial states only through
// the convolution path. It lands at step 600 / 4 = 150 of every stream on every channel.
TEST_F(Cnn1StagesTest, NanInInputReachesEveryInitialState) {
  constexpr int64_t kFrame = 600;
  input_[kFrame * kS.F + 0] = std::numeric_limits<float>::quiet_NaN();
  CnnRun run = Run(input_.data());
  run.Front();
  for (int k = 0; k < kStreams; ++k) {
    const float* state = run.tensor(StateTensor(k));
    for (int64_t c = 0; c < kS.C; ++c) {
      EXPECT_TRUE(std::isnan(state[kFrame / 4 * kS.C + c])) << "stream " << k << " channel " << c;
    }
    EXPECT_FALSE(std::isnan(state[0])) << "step 0 lies far from the NaN";
  }
}

// A whole compiled run: the result must be the output buffer itself, the input bytes must be
// unchanged and every output finite. A second run over the same arena must repeat the first bit
// for bit.
TEST_F(Cnn1StagesTest, RunLeavesInputAloneAndRepeatsBitForBit) {
  const Floats before = input_;
  model_.set_arg_data(0, input_.data());
  ASSERT_TRUE(model_.Run());
  EXPECT_EQ(model_.result_data(0), model_.buffer_table()[Cnn1Model::kOutputBuffer]);
  const auto* out = static_cast<const float*>(model_.result_data(0));
  const std::vector<float> first(out, out + kS.N * kS.K);
  EXPECT_EQ(std::memcmp(before.data(), input_.data(), before.size() * sizeof(float)), 0);
  for (float v : first) ASSERT_TRUE(std::isfinite(v));

  ASSERT_TRUE(model_.Run());
  EXPECT_EQ(std::memcmp(first.data(), out, first.size() * sizeof(float)), 0)
      << "nothing carries over from one run to the next";
}

// ---- Output mapping ----

// Output-convolution results spanning the logistic's clamps and the middle.
const float kResults[] = {-std::numeric_limits<float>::infinity(),
                          -1e30f,
                          -100.0f,
                          -88.0f,
                          -20.0f,
                          -1.5f,
                          -0.0f,
                          0.0f,
                          0.3f,
                          2.0f,
                          20.0f,
                          87.8f,
                          100.0f,
                          1e30f,
                          std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()};
constexpr int64_t kNumResults = sizeof(kResults) / sizeof(kResults[0]);

// Runs only OutputMapping on convolution results chosen here, so each channel's mapping is tested
// apart from the body.
class Cnn1MappingTest : public Cnn1StagesTest {
 protected:
  // Fills every frame's convolution result from kResults and maps it.
  std::vector<float> Map(const Floats& input) {
    CnnRun run = Run(input.data());
    float* result = run.tensor(CnnTensor::kOutputConv);
    // With six channels, element n*6+c takes result (7n + c) % 16. Since 7 and 16 share no factor,
    // each channel meets all 16 results over 16 frames.
    for (int64_t i = 0; i < kS.N * kS.K; ++i) result[i] = kResults[(i / kS.K + i) % kNumResults];
    run.OutputMapping();
    // OutputMapping writes to the output buffer the run was given, so the mapped values are read
    // from the buffer table.
    const auto* out = static_cast<const float*>(model_.buffer_table()[Cnn1Model::kOutputBuffer]);
    return std::vector<float>(out, out + kS.N * kS.K);
  }
};

// Raises input feature 0 by 0.375 in four frames, a value exact in float. Only channel 0 of those
// frames may move, by 0.375 up to rounding; every other element must keep its bits.
TEST_F(Cnn1MappingTest, ChannelZeroFollowsInputFeatureZero) {
  const std::vector<float> base = Map(input_);
  Floats raised = input_;
  constexpr float kDelta = 0.375f;
  const int64_t frames[] = {0, 7, 499, kS.N - 1};
  for (int64_t n : frames) raised[n * kS.F] += kDelta;
  const std::vector<float> out = Map(raised);
  for (int64_t n = 0; n < kS.N; ++n) {
    const bool moved = std::find(std::begin(frames), std::end(frames), n) != std::end(frames);
    for (int64_t c = 0; c < kS.K; ++c) {
      const float a = base[n * kS.K + c], b = out[n * kS.K + c];
      if (moved && c == 0) {
        // Off from +δ only by the roundings of the raised feature, of the two
        // additions of the feature and of the difference itself.
        const float feature = std::fabs(input_[n * kS.F]) + kDelta;
        const float bound = 4 * FLT_EPSILON * (std::fabs(a) + std::fabs(b) + feature);
        EXPECT_NEAR(b - a, kDelta, bound) << "frame " << n;
      } else {
        EXPECT_TRUE(SameBits(a, b)) << "frame " << n << " channel " << c;
      }
    }
  }
}

// Feature 0 is zeroed in every frame, so channel 0's range needs no shift by the input.
TEST_F(Cnn1MappingTest, EveryChannelStaysInItsRange) {
  // Ranges in float32 at σ = 0 and σ = 1; channel 0 before the input
  // feature is added, so the feature is set to 0.
  const struct {
    float bottom, top;
  } ranges[6] = {{-1.8757781f, 1.1431081f}, {-0.010204081f, 1.0102041f}, {-3.0612242f, 303.06122f},
                 {2.1313314f, 14.933115f},  {-0.010204081f, 1.0102041f}, {-2.3992298f, 7.289893f}};
  Floats input = input_;
  for (int64_t n = 0; n < kS.N; ++n) input[n * kS.F] = 0.0f;
  const std::vector<float> out = Map(input);
  for (int64_t i = 0; i < kS.N * kS.K; ++i) {
    const int64_t c = i % kS.K;
    const float x = kResults[(i / kS.K + i) % kNumResults];
    SCOPED_TRACE(::testing::Message() << "channel " << c << " result " << x);
    EXPECT_GE(out[i], ranges[c].bottom);
    EXPECT_LE(out[i], ranges[c].top);
    // Far below the clamp the logistic is exactly 0, far above (and for a
    // NaN) exactly 1.
    if (x < -1000.0f) {
      EXPECT_EQ(out[i], ranges[c].bottom);
    }
    if (x > 1000.0f || std::isnan(x)) {
      EXPECT_EQ(out[i], ranges[c].top);
    }
  }
}

}  // namespace
}  // namespace orvane2
