// The CNN body's elementwise stages, bit for bit. Each stage is driven on
// random tensors placed where the plan puts them, through CnnRun's steps, and
// compared with a scalar transcription that picks its operands from the
// network's parameters by role. This is what the double-precision reference
// cannot see: a summand taken from the wrong neighbour in the last place of a
// sum, an offset added after instead of before the input feature, or the
// wrong logistic variant on a channel all move an output by an ulp or so.
//
// The per-element arithmetic of the kernels has its own bit-exact tests; the
// transcriptions here restate it so that the wiring (which array goes where,
// in which position of each sum) is checked against the definition alone.
// The two logistic variants are the exception: their sequences are long and
// already pinned bit for bit, so the mapping is checked by calling them on the
// operands the definition names.

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "networks/cnn_body.h"
#include "networks/compiled_models.h"
#include "networks/elementwise.h"
#include "support/synthetic.h"
#include "tests/test_support.h"

namespace orvane2 {
namespace {

using testing::Bits;
using F = XlaCompiledCpuFunction;

// ---- Scalar transcriptions ----

float RefRelu(float y) { return (0.0f > y) ? 0.0f : y; }

float RefCoefficient(float variance) {
  const float v = variance + 0.001f;
  const float r = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(v)));
  float u = r * r;
  u = u * v;
  u = u + -3.0f;
  const float w = r * -0.5f;
  return w * u;
}

// ReLU of the plain form at channel c; `bn.bias` null for the tail form.
float RefPlainRelu(float x, const BnArrays& bn, int64_t c) {
  const float coef = RefCoefficient(bn.variance[c]);
  float a = x;
  if (bn.bias != nullptr) a = a + bn.bias[c];
  a = a * coef;
  a = a * bn.scale[c];
  float d = coef * bn.mean_term[c];
  d = bn.shift[c] - d;
  return RefRelu(d + a);
}

float RefAuxTerm(float product, float bias) { return RefRelu(product + bias); }

// The inputs of the state updates of one layer, copied out of the run.
struct LayerInputs {
  std::vector<float> cross[kStreams][kStreams];  // [from][to], empty where none
  std::vector<float> state[kStreams];
  std::vector<float> aux_product;  // T x 4C
};

// The summed pre-activation of stream s at element `at`, written from the
// definition rather than from any table of the body: stream s receives cross
// outputs from itself and its neighbours (streams one apart). The first
// addition takes the stream's own output and one neighbour's: the lower one,
// or the upper one for stream 0, which has no lower neighbour. Floating-point
// addition is commutative, so which of the two comes first changes no bit.
// A stream with two sources then adds the bias twice; one with three adds
// b × 3 once and then its upper neighbour's output. `swap` exchanges the
// second and third summands of a three-term sum, to show that the data tell
// the orders apart.
float RefPreActivation(const LayerInputs& in, int s, int64_t at, float b, bool swap) {
  auto from = [&](int n) { return in.cross[n][s][at]; };
  const bool lower = s > 0, upper = s + 1 < kStreams;
  if (!(lower && upper)) {
    float p = from(s) + from(lower ? s - 1 : s + 1);
    p = p + b;
    return p + b;
  }
  float second = from(s - 1), third = from(s + 1);
  if (swap) std::swap(second, third);
  const float b3 = b * 3.0f;
  float p = from(s) + second;
  p = p + b3;
  return p + third;
}

// State s after layer L at [t][c]; `swap` as for RefPreActivation.
float RefStateUpdate(const CnnNetwork& net, const LayerInputs& in, int layer, int s, int64_t t,
                     int64_t c, bool swap = false) {
  const int64_t C = net.shape.C, at = t * C + c;
  const BnArrays bn = net.params.state_bn(layer, s);
  const float p = RefPreActivation(in, s, at, bn.bias[c], swap);
  float a = p * bn.scale[c];
  a = a - bn.mean_term[c];
  a = a * RefCoefficient(bn.variance[c]);
  const float e = in.state[s][at] + bn.shift[c];
  float r = RefRelu(e + a);
  if (layer <= 2) {
    const int64_t j = s * C + c;
    r = r + RefAuxTerm(in.aux_product[t * 4 * C + j], net.params.aux_bias()[j]);
  }
  return r;
}

// ---- Fixture ----

struct NetworkCase {
  const char* name;
  const CnnNetwork& (*network)();
  F* (*make)();
  int argument, output, arena;
};

const NetworkCase kCases[] = {
    {"CNN1", &Cnn1Network, [] { return static_cast<F*>(new Cnn1Model); }, Cnn1Model::kArgBuffer,
     Cnn1Model::kOutputBuffer, Cnn1Model::kArenaBuffer},
    {"CNN2", &Cnn2Network, [] { return static_cast<F*>(new Cnn2Model); }, Cnn2Model::kArgBuffer,
     Cnn2Model::kOutputBuffer, Cnn2Model::kArenaBuffer},
};

void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.name; }

class CnnStagesExactTest : public ::testing::TestWithParam<NetworkCase> {
 protected:
  CnnStagesExactTest()
      : net_(GetParam().network()),
        s_(net_.shape),
        model_(GetParam().make()),
        input_(static_cast<float*>(model_->buffer_table()[GetParam().argument])),
        run_(net_, &model_->run_options(), input_, model_->buffer_table()[GetParam().arena],
             static_cast<float*>(model_->buffer_table()[GetParam().output])),
        rng_(0x5EED) {
    // The block's own argument space, never used by a real run, holds the
    // network input here.
    synthetic::FillOrdinaryInput(input_, s_.N, s_.F, 99);
  }

  int64_t Floats(CnnTensor t) const { return (*net_.plan)[t].bytes / 4; }

  // Random values of unit scale, so that the ReLUs clip about half.
  void Fill(CnnTensor t, float spread = 1.5f) {
    float* p = run_.tensor(t);
    for (int64_t i = 0; i < Floats(t); ++i) p[i] = spread * rng_.Normal();
  }
  std::vector<float> Copy(CnnTensor t) const {
    const float* p = run_.tensor(t);
    return std::vector<float>(p, p + Floats(t));
  }

  // Fills the cross outputs, the states and the aux product, then copies
  // them back, so that the copies hold what the step will read even where
  // the plan lets two of them share bytes.
  LayerInputs FillLayerInputs() {
    LayerInputs in;
    Fill(CnnTensor::kAuxProduct);
    for (int k = 0; k < kStreams; ++k) Fill(StateTensor(k));
    for (const CrossPair& p : kCrossPairs) Fill(CrossTensor(p.from, p.to));
    in.aux_product = Copy(CnnTensor::kAuxProduct);
    for (int k = 0; k < kStreams; ++k) in.state[k] = Copy(StateTensor(k));
    for (const CrossPair& p : kCrossPairs) in.cross[p.from][p.to] = Copy(CrossTensor(p.from, p.to));
    return in;
  }

  const CnnNetwork& net_;
  const CnnShape& s_;
  std::unique_ptr<F> model_;
  float* input_;
  CnnRun run_;
  synthetic::Rng rng_;
};

// Counts the elements where `got` and the transcription differ, reporting the
// first few.
template <typename Want>
int64_t CountMismatches(const float* got, int64_t n, Want want, const std::string& what) {
  int64_t bad = 0;
  for (int64_t i = 0; i < n; ++i) {
    const float w = want(i);
    if (Bits(got[i]) == Bits(w)) continue;
    if (++bad <= 5) {
      ADD_FAILURE() << what << " element " << i << ": got " << got[i] << " (0x" << std::hex
                    << Bits(got[i]) << "), want " << w << " (0x" << Bits(w) << std::dec << ")";
    }
  }
  return bad;
}

// ---- Front ----

TEST_P(CnnStagesExactTest, InitialStatesTakeTheirStreamsSlices) {
  const int64_t T = s_.T, C = s_.C;
  Fill(CnnTensor::kConv3Out);
  Fill(CnnTensor::kAuxProduct);
  const std::vector<float> conv3 = Copy(CnnTensor::kConv3Out);
  const std::vector<float> aux = Copy(CnnTensor::kAuxProduct);
  run_.Bn3Coefficients();
  run_.InitialStates();
  const BnArrays bn3 = net_.params.bn3();
  const float* aux_bias = net_.params.aux_bias();
  for (int k = 0; k < kStreams; ++k) {
    EXPECT_EQ(CountMismatches(
                  run_.tensor(StateTensor(k)), T * C,
                  [&](int64_t i) {
                    const int64_t t = i / C, j = k * C + i % C;
                    const float x = conv3[t * 4 * C + j];
                    return RefAuxTerm(aux[t * 4 * C + j], aux_bias[j]) + RefPlainRelu(x, bn3, j);
                  },
                  "initial state " + std::to_string(k)),
              0);
  }
}

// The plain-form stages outside the stream layers: the front BNs with their
// bias, the tail BNs without one.
TEST_P(CnnStagesExactTest, PlainFormStagesReadTheirOwnBn) {
  struct Stage {
    const char* name;
    void (CnnRun::*step)();
    CnnTensor in, out;
    BnArrays bn;
    int64_t channels;
  };
  const CnnParams& p = net_.params;
  const Stage stages[] = {
      {"BN1", &CnnRun::Bn1, CnnTensor::kConv1Out, CnnTensor::kAct1, p.bn1(), s_.C1},
      {"BN2", &CnnRun::Bn2, CnnTensor::kConv2Out, CnnTensor::kAct2, p.bn2(), s_.C2},
      {"up1 BN", &CnnRun::Up1Bn, CnnTensor::kUp1Out, CnnTensor::kUp1Act, p.up1_bn(), 2 * s_.C},
      {"up2 BN", &CnnRun::Up2Bn, CnnTensor::kUp2Out, CnnTensor::kUp2Act, p.up2_bn(), s_.C},
  };
  for (const Stage& st : stages) {
    SCOPED_TRACE(st.name);
    ASSERT_EQ(st.bn.bias == nullptr, st.in == CnnTensor::kUp1Out || st.in == CnnTensor::kUp2Out);
    Fill(st.in);
    const std::vector<float> x = Copy(st.in);
    (run_.*st.step)();
    EXPECT_EQ(CountMismatches(
                  run_.tensor(st.out), Floats(st.out),
                  [&](int64_t i) { return RefPlainRelu(x[i], st.bn, i % st.channels); }, st.name),
              0);
  }
}

// ---- Stream layers ----

TEST_P(CnnStagesExactTest, StateUpdatesSumTheRightCrossOutputsInOrder) {
  const int64_t T = s_.T, C = s_.C;
  // Layers 1 and 2 add the aux term, the others do not.
  for (int layer : {1, 2, 3, 8}) {
    SCOPED_TRACE(::testing::Message() << "layer " << layer);
    const LayerInputs in = FillLayerInputs();
    run_.StateUpdates(layer);
    for (int k = 0; k < kStreams; ++k) {
      EXPECT_EQ(CountMismatches(
                    run_.tensor(StateTensor(k)), T * C,
                    [&](int64_t i) { return RefStateUpdate(net_, in, layer, k, i / C, i % C); },
                    "state " + std::to_string(k)),
                0);
    }
  }
}

TEST_P(CnnStagesExactTest, LastLayerUpdatesLandInTheirStreamsChannels) {
  const int64_t T = s_.T, C = s_.C;
  const LayerInputs in = FillLayerInputs();
  run_.ConcatenateLastLayer();
  int64_t swap_differs = 0;
  EXPECT_EQ(CountMismatches(
                run_.tensor(CnnTensor::kConcat), T * 4 * C,
                [&](int64_t i) {
                  const int64_t t = i / (4 * C), j = i % (4 * C);
                  const int k = static_cast<int>(j / C);
                  const float want = RefStateUpdate(net_, in, kLayers, k, t, j % C);
                  const float swapped =
                      RefStateUpdate(net_, in, kLayers, k, t, j % C, /*swap=*/true);
                  swap_differs += Bits(want) != Bits(swapped);
                  return want;
                },
                "concatenated state"),
            0);
  // Otherwise the comparison could not tell the third summand from the
  // second.
  EXPECT_GT(swap_differs, 0);
}

// ---- Output mapping ----

TEST_P(CnnStagesExactTest, OutputMappingTakesEachChannelsVariantAndOrder) {
  const int64_t N = s_.N, K = s_.K;
  const bool cnn1 = std::string(GetParam().name) == "CNN1";
  // Spread over the logistic's steep part and beyond, where the variants'
  // last bits part.
  Fill(CnnTensor::kOutputConv, 3.0f);
  const std::vector<float> x = Copy(CnnTensor::kOutputConv);
  run_.OutputMapping();

  const float* bias = net_.params.output_bias();
  const float* scale = net_.params.output_scale();
  const float* offset = net_.params.output_offset();
  // CNN1: the single-channel logistic, offsets on channels 0, 3 and 5 and
  // input feature 0 on channel 0, after the offset. CNN2: four-channel groups
  // up to channel 67, the single-channel form for 68 to 70, every offset.
  // Lanes of the four-channel form are independent, so one lane stands for
  // its group.
  auto sigma = [&](int64_t n, int64_t c, bool four) {
    const float v = x[n * K + c];
    if (!four) return kernels::LogisticOne(v, bias[c]);
    const float xs[4] = {v, v, v, v}, bs[4] = {bias[c], bias[c], bias[c], bias[c]};
    float lanes[4];
    kernels::LogisticFour(xs, bs, lanes);
    return lanes[0];
  };
  auto four = [&](int64_t c) { return !cnn1 && c < 68; };
  auto map = [&](int64_t n, int64_t c, bool four_variant, bool feature_first) {
    float y = sigma(n, c, four_variant) - 0.01f;
    y = y * scale[c];
    const bool adds_offset = !cnn1 || c == 0 || c == 3 || c == 5;
    if (cnn1 && c == 0) {
      if (feature_first) return y + (offset[c] + input_[n * s_.F]);
      y = y + offset[c];
      return y + input_[n * s_.F];
    }
    return adds_offset ? y + offset[c] : y;
  };

  // By the variant a channel takes: how often the other variant would give
  // other bits.
  int64_t other_variant_differs[2] = {0, 0}, feature_order_differs = 0;
  EXPECT_EQ(CountMismatches(
                run_.tensor(CnnTensor::kOutput), N * K,
                [&](int64_t i) {
                  const int64_t n = i / K, c = i % K;
                  const float want = map(n, c, four(c), false);
                  other_variant_differs[four(c)] += Bits(map(n, c, !four(c), false)) != Bits(want);
                  if (cnn1 && c == 0) {
                    feature_order_differs += Bits(map(n, c, false, true)) != Bits(want);
                  }
                  return want;
                },
                "output"),
            0);
  // The data tell the two logistic variants, and CNN1's two orders of the
  // channel-0 additions, apart.
  EXPECT_GT(other_variant_differs[0], 0);
  if (cnn1) {
    EXPECT_GT(feature_order_differs, 0);
  } else {
    EXPECT_GT(other_variant_differs[1], 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cnn, CnnStagesExactTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane2
