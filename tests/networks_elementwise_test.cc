// The elementwise kernels against plain scalar transcriptions of their
// operation order, compared bit for bit. The transcriptions take the
// processor's estimates through the single-lane instructions (RSQRTSS,
// RCPSS), so they share nothing with the vector code but the definition.

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <Eigen/Core>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "networks/elementwise.h"
#include "support/synthetic.h"
#include "tests/test_support.h"

namespace orvane2 {
namespace {

using ::orvane2::testing::Bits;
using Floats = std::vector<float, Eigen::aligned_allocator<float>>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

float FromBits(uint32_t bits) {
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Identical bits, except that any NaN matches any NaN: the payload of a NaN
// meeting another NaN depends on operand order, which the compiler may swap
// in a commutative addition, and no caller looks at payloads.
bool SameFloatOrBothNan(float a, float b) {
  return Bits(a) == Bits(b) || (std::isnan(a) && std::isnan(b));
}
bool SameBits(float a, float b) { return Bits(a) == Bits(b); }

// Reports the first few elements where `same` fails.
void ExpectAllSame(const Floats& got, const Floats& want, const char* what,
                   bool (*same)(float, float)) {
  ASSERT_EQ(got.size(), want.size());
  int shown = 0;
  for (size_t i = 0; i < got.size() && shown < 5; ++i) {
    if (!same(got[i], want[i])) {
      ADD_FAILURE() << what << " element " << i << ": got " << got[i] << " (0x" << std::hex
                    << Bits(got[i]) << "), want " << want[i] << " (0x" << Bits(want[i]) << std::dec
                    << ")";
      ++shown;
    }
  }
}

void ExpectSameFloats(const Floats& got, const Floats& want, const char* what) {
  ExpectAllSame(got, want, what, SameFloatOrBothNan);
}
void ExpectSameBits(const Floats& got, const Floats& want, const char* what) {
  ExpectAllSame(got, want, what, SameBits);
}

// Inputs: mostly ordinary values, with the special ones mixed in often
// enough that every kernel meets each of them in every operand position.
class Values {
 public:
  explicit Values(uint64_t seed, float spread = 2.0f) : rng_(seed), spread_(spread) {}

  float Next() {
    static const float kSpecial[] = {0.0f,    -0.0f,   kNaN,     kInf,    -kInf,    1e-40f,
                                     -1e-40f, FLT_MIN, -FLT_MIN, FLT_MAX, -FLT_MAX, 1e30f,
                                     -1e30f,  1e-30f,  1.0f,     -1.0f,   0.5f,     3.0f};
    const uint64_t pick = rng_.NextU64() % 160;
    if (pick < std::size(kSpecial)) return kSpecial[pick];
    return spread_ * rng_.Normal();
  }
  Floats Fill(size_t n) {
    Floats v(n);
    for (float& x : v) x = Next();
    return v;
  }
  synthetic::Rng& rng() { return rng_; }

 private:
  synthetic::Rng rng_;
  float spread_;
};

// ---- Scalar transcriptions, one operation per statement ----

float RefRelu(float y) { return (0.0f > y) ? 0.0f : y; }
float RefRsqrt(float v) { return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(v))); }
float RefRcp(float v) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(v))); }

float RefCoefficient(float variance) {
  const float v = variance + 0.001f;
  const float r = RefRsqrt(v);
  float u = r * r;
  u = u * v;
  u = u + -3.0f;
  const float w = r * -0.5f;
  return w * u;
}

float RefPlain(float x, const float* bias, float coef, float scale, float shift, float mean_term) {
  float a = bias != nullptr ? x + *bias : x;
  a = a * coef;
  a = a * scale;
  float d = coef * mean_term;
  d = shift - d;
  return RefRelu(d + a);
}

float RefStateUpdate(float first, float second, float third, int terms, float b, float scale,
                     float shift, float mean_term, float coef, float state) {
  float p = first + second;
  if (terms == 2) {
    p = p + b;
    p = p + b;
  } else {
    const float b3 = b * 3.0f;
    p = p + b3;
    p = p + third;
  }
  float a = p * scale;
  a = a - mean_term;
  a = a * coef;
  const float e = state + shift;
  return RefRelu(e + a);
}

float PowerOfTwoBits(int32_t i) { return FromBits(static_cast<uint32_t>(i + 127) << 23); }

float RefLogisticOne(float x, float b) {
  float t = -b;
  t = t - x;
  if (!(t > -87.8f)) t = -87.8f;
  if (!(t < 88.8f)) t = 88.8f;
  float m = t * 1.442695f;
  m = m + 0.5f;
  float j = floorf(m);
  if (j < -127.0f) j = -127.0f;
  if (j > 127.0f) j = 127.0f;
  const int32_t i = static_cast<int32_t>(j);
  float hi = j * 0.693359375f;
  float r = t - hi;
  float lo = j * -0.00021219444f;
  r = r - lo;
  float p = r * 0.00019875691f;
  p = p + 0.0013981999f;
  p = p * r;
  p = p + 0.008333452f;
  p = p * r;
  p = p + 0.041665796f;
  p = p * r;
  p = p + 0.16666666f;
  p = p * r;
  p = p + 0.5f;
  float e = r * r;
  e = e * p;
  e = e + r;
  e = e + 1.0f;
  e = e * PowerOfTwoBits(i);
  const float d = e + 1.0f;
  return 1.0f / d;
}

float RefLogisticFourLane(float x, float b) {
  float t = x + b;
  t = -t;
  if (!(t > -87.8f)) t = -87.8f;
  if (!(t < 88.8f)) t = 88.8f;
  float m = t * 1.442695f;
  m = m + 0.5f;
  float j = floorf(m);
  if (j < -127.0f) j = -127.0f;
  if (j > 127.0f) j = 127.0f;
  const int32_t i = static_cast<int32_t>(j);
  const float lo = j * 0.00021219444f;
  const float hi = j * -0.693359375f;
  float r = lo + hi;
  r = r + t;
  float p = r * 0.00019875691f;
  p = p + 0.0013981999f;
  p = p * r;
  p = p + 0.008333452f;
  p = p * r;
  p = p + 0.041665796f;
  p = p * r;
  p = p + 0.16666666f;
  p = p * r;
  p = p + 0.5f;
  float e = p * r;
  e = e * r;
  e = e + 1.0f;
  e = e + r;
  e = PowerOfTwoBits(i) * e;
  const float d = e + 1.0f;
  if (d == kInf) return 0.0f;
  const float r0 = RefRcp(d);
  float q = d * r0;
  q = 1.0f - q;
  q = q * r0;
  q = q + r0;
  return q;
}

// ---- ReLU and the FFNN bias pass ----

TEST(ElementwiseTest, BiasReluMatchesTranscription) {
  constexpr int64_t kFrames = 7, kWidth = 64;
  Values values(11);
  const Floats a = values.Fill(kFrames * kWidth), bias = values.Fill(kWidth);
  Floats out(a.size()), want(a.size());
  kernels::BiasRelu(a.data(), bias.data(), out.data(), kFrames, kWidth);
  for (int64_t f = 0; f < kFrames; ++f)
    for (int64_t i = 0; i < kWidth; ++i)
      want[f * kWidth + i] = RefRelu(a[f * kWidth + i] + bias[i]);
  ExpectSameFloats(out, want, "BiasRelu");
}

TEST(ElementwiseTest, ReluKeepsNanAndNegativeZeroInPlace) {
  // Pre-activation a + bias and the bits expected out.
  struct Case {
    float a, bias;
    uint32_t want;
  };
  const Case cases[] = {
      {-0.0f, -0.0f, 0x80000000u},                 // -0 stays -0
      {0.0f, -0.0f, 0x00000000u},                  // +0
      {FromBits(0x7fc01234u), 1.0f, 0x7fc01234u},  // NaN passes with its payload
      {-kInf, 1.0f, 0x00000000u},                  // negative clipped to +0
      {-1e-40f, 0.0f, 0x00000000u},                // negative denormal clipped
      {1e-40f, 0.0f, Bits(1e-40f)},                // positive denormal kept
      {kInf, -kInf, 0xffc00000u},                  // inf - inf is NaN, kept
      {2.0f, -0.5f, Bits(1.5f)},
  };
  constexpr int64_t kWidth = 8;
  for (size_t k = 0; k < std::size(cases); ++k) {
    // Case k at unit k % 8, so every lane of both four-float halves is used.
    Floats a(kWidth, 1.0f), bias(kWidth, 0.0f), out(kWidth);
    a[k % kWidth] = cases[k].a;
    bias[k % kWidth] = cases[k].bias;
    kernels::BiasRelu(a.data(), bias.data(), out.data(), 1, kWidth);
    EXPECT_EQ(Bits(out[k % kWidth]), cases[k].want) << "case " << k;
  }
}

// ---- BN coefficient step ----

TEST(ElementwiseTest, CoefficientsMatchTranscription) {
  Values values(21);
  Floats variance = {0.0f,   -0.0f, 1e-40f, -0.001f, -1.0f, kNaN,  kInf,  FLT_MAX,
                     1e-30f, 1.0f,  0.25f,  1e30f,   4.0f,  0.01f, 3e-4f, 17.0f};
  for (int k = 0; k < 48; ++k) variance.push_back(std::fabs(values.Next()));
  Floats coef(variance.size()), want(variance.size());
  kernels::BnCoefficients(variance.data(), coef.data(), static_cast<int64_t>(variance.size()));
  for (size_t c = 0; c < variance.size(); ++c) want[c] = RefCoefficient(variance[c]);
  ExpectSameFloats(coef, want, "BnCoefficients");
}

TEST(ElementwiseTest, ZeroVarianceGivesInverseRootOfEpsilon) {
  Floats variance(4, 0.0f), coef(4);
  kernels::BnCoefficients(variance.data(), coef.data(), 4);
  // One Newton step squares the estimate's relative error (1.5 * 2^-12) to
  // about 2^-23, plus a few roundings: well inside 1e-6.
  const double exact = 1.0 / std::sqrt(0.001);
  for (float c : coef) EXPECT_NEAR(c, exact, 1e-6 * exact);
}

// ---- Plain form ----

struct PlainCase {
  const char* name;
  bool bias;      // false: the tail form, which has no bias step
  bool aux;       // add relu(product + aux bias) after the ReLU
  int64_t x_pad;  // row stride minus channels
  int64_t y_pad;
  bool in_place;  // y aliases x
};

TEST(ElementwiseTest, PlainBnReluMatchesTranscription) {
  constexpr int64_t kSteps = 9, kChannels = 32, kAuxStride = 48;
  const PlainCase cases[] = {
      {"front/hidden", true, false, 0, 0, false}, {"tail", false, false, 0, 0, false},
      {"with aux", true, true, 0, 0, false},      {"strided rows", true, false, 8, 4, false},
      {"in place", false, false, 4, 4, true},
  };
  for (const PlainCase& pc : cases) {
    SCOPED_TRACE(pc.name);
    Values values(31);
    const int64_t x_stride = kChannels + pc.x_pad, y_stride = kChannels + pc.y_pad;
    const Floats x = values.Fill(kSteps * x_stride);
    const Floats bias = values.Fill(kChannels), scale = values.Fill(kChannels),
                 shift = values.Fill(kChannels), mean = values.Fill(kChannels),
                 coef = values.Fill(kChannels), aux_product = values.Fill(kSteps * kAuxStride),
                 aux_bias = values.Fill(kChannels);
    const BnArrays bn{nullptr, pc.bias ? bias.data() : nullptr, scale.data(), shift.data(),
                      mean.data()};
    const kernels::AuxTerm aux{aux_product.data(), kAuxStride, aux_bias.data()};

    Floats y = pc.in_place ? x : Floats(kSteps * y_stride, 7.0f);
    Floats want = y;
    kernels::PlainBnRelu(pc.in_place ? y.data() : x.data(), x_stride, bn, coef.data(), kSteps,
                         kChannels, y.data(), y_stride, pc.aux ? &aux : nullptr);
    for (int64_t t = 0; t < kSteps; ++t) {
      for (int64_t c = 0; c < kChannels; ++c) {
        float v = RefPlain(x[t * x_stride + c], pc.bias ? &bias[c] : nullptr, coef[c], scale[c],
                           shift[c], mean[c]);
        if (pc.aux) v = RefRelu(aux_product[t * kAuxStride + c] + aux_bias[c]) + v;
        want[t * y_stride + c] = v;
      }
    }
    // Padding between rows must be left alone.
    ExpectSameFloats(y, want, pc.name);
  }
}

// ---- State update ----

TEST(ElementwiseTest, StateUpdateMatchesTranscriptionInPlaceAndIntoAStridedOutput) {
  constexpr int64_t kSteps = 6, kChannels = 32, kAuxStride = 64, kOutStride = 4 * kChannels;
  struct Case {
    int terms;
    bool aux;
  };
  for (const Case& sc : {Case{2, false}, Case{2, true}, Case{3, false}, Case{3, true}}) {
    SCOPED_TRACE(::testing::Message() << sc.terms << " terms, aux " << sc.aux);
    Values values(41 + sc.terms);
    const int64_t n = kSteps * kChannels;
    const Floats first = values.Fill(n), second = values.Fill(n), third = values.Fill(n);
    const Floats bias = values.Fill(kChannels), scale = values.Fill(kChannels),
                 shift = values.Fill(kChannels), mean = values.Fill(kChannels),
                 coef = values.Fill(kChannels), aux_product = values.Fill(kSteps * kAuxStride),
                 aux_bias = values.Fill(kChannels);
    const Floats old_state = values.Fill(n);
    const BnArrays bn{nullptr, bias.data(), scale.data(), shift.data(), mean.data()};
    const kernels::AuxTerm aux{aux_product.data(), kAuxStride, aux_bias.data()};
    const float* third_or_null = sc.terms == 3 ? third.data() : nullptr;
    const kernels::AuxTerm* aux_or_null = sc.aux ? &aux : nullptr;

    Floats state = old_state;
    kernels::StateUpdate(first.data(), second.data(), third_or_null, bn, coef.data(), kSteps,
                         kChannels, state.data(), aux_or_null);
    // The concatenated form: rows of a wider tensor, the old state untouched
    // and the other channels of each row left alone.
    Floats wide(kSteps * kOutStride, 7.0f);
    const Floats state_before = old_state;
    kernels::StateUpdateInto(first.data(), second.data(), third_or_null, bn, coef.data(), kSteps,
                             kChannels, old_state.data(), wide.data() + kChannels, kOutStride,
                             aux_or_null);
    ExpectSameFloats(old_state, state_before, "state read by StateUpdateInto");

    Floats want(n), want_wide(kSteps * kOutStride, 7.0f);
    for (int64_t t = 0; t < kSteps; ++t) {
      for (int64_t c = 0; c < kChannels; ++c) {
        const int64_t at = t * kChannels + c;
        float r = RefStateUpdate(first[at], second[at], third[at], sc.terms, bias[c], scale[c],
                                 shift[c], mean[c], coef[c], old_state[at]);
        if (sc.aux) r = r + RefRelu(aux_product[t * kAuxStride + c] + aux_bias[c]);
        want[at] = r;
        want_wide[t * kOutStride + kChannels + c] = r;
      }
    }
    ExpectSameFloats(state, want, "StateUpdate");
    ExpectSameFloats(wide, want_wide, "StateUpdateInto");
    // The last layer's concatenated update must reproduce the in-place one
    // exactly, NaN payloads included.
    for (int64_t t = 0; t < kSteps; ++t) {
      for (int64_t c = 0; c < kChannels; ++c) {
        ASSERT_EQ(Bits(wide[t * kOutStride + kChannels + c]), Bits(state[t * kChannels + c]))
            << "t=" << t << " c=" << c;
      }
    }
  }
}

TEST(ElementwiseTest, BiasEntersThePreActivationInTheStatedOrder) {
  // scale 1, mean term 0, coefficient 1, shift 0, old state 0: the update
  // returns relu(p), so p can be read back. With a running sum of 1 and b a
  // half ulp of 1, each separate addition of b rounds away, while one
  // addition of 2b or 3b does not.
  const float b = std::ldexp(1.0f, -24);
  struct Case {
    int terms;
    float stated;  // p in the stated order
    float other;   // p with the bias folded differently
  };
  const float sum = 1.0f;
  const Case cases[] = {
      {2, (sum + b) + b, sum + b * 2.0f},
      {3, sum + b * 3.0f, ((sum + b) + b) + b},
  };
  for (const Case& c : cases) {
    ASSERT_NE(Bits(c.stated), Bits(c.other)) << "case without teeth";
    Floats first(4, sum), zeros(4, 0.0f), bias(4, b), ones(4, 1.0f), state(4, 0.0f);
    const BnArrays bn{nullptr, bias.data(), ones.data(), zeros.data(), zeros.data()};
    kernels::StateUpdate(first.data(), zeros.data(), c.terms == 3 ? zeros.data() : nullptr, bn,
                         ones.data(), 1, 4, state.data());
    EXPECT_EQ(Bits(state[3]), Bits(c.stated)) << c.terms << " terms";
  }
}

// ---- Logistic variants ----

// (x, b) pairs: the clamp region, both overflow sides, the polynomial's
// range and the specials.
std::vector<std::pair<float, float>> LogisticInputs() {
  std::vector<std::pair<float, float>> in = {
      {2.0f, 0.0f},   {1.5f, 0.5f},    {-10.0f, 0.0f},  {0.0f, 0.0f},     {-0.0f, 0.0f},
      {0.3f, -0.3f},  {87.7f, 0.0f},   {87.6f, 0.0f},   {88.0f, 0.0f},    {90.0f, 0.0f},
      {-88.7f, 0.0f}, {-88.75f, 0.0f}, {-88.8f, 0.0f},  {-89.0f, 0.0f},   {-100.0f, 0.0f},
      {kNaN, 0.5f},   {kInf, 0.0f},    {-kInf, 0.0f},   {1e30f, -1.0f},   {-1e30f, 1.0f},
      {1e-40f, 0.0f}, {-1e-40f, 0.0f}, {FLT_MAX, 0.0f}, {-FLT_MAX, 0.0f}, {0.29f, 0.2909f},
  };
  synthetic::Rng rng(51);
  for (int k = 0; k < 200; ++k) in.emplace_back(rng.Uniform(-95.0f, 95.0f), rng.Uniform(-2, 2));
  for (int k = 0; k < 4000; ++k) in.emplace_back(rng.Uniform(-6.0f, 6.0f), rng.Uniform(-1, 1));
  while (in.size() % 4 != 0) in.emplace_back(0.125f, 0.0f);
  return in;
}

TEST(ElementwiseTest, LogisticVariantsMatchTranscriptions) {
  const auto in = LogisticInputs();
  const size_t n = in.size();
  // Offset by one float so that the four-channel loads and stores are
  // unaligned, as on a 71-float row.
  Floats x(n + 1), b(n + 1), sigma(n + 1);
  for (size_t k = 0; k < n; ++k) {
    x[k + 1] = in[k].first;
    b[k + 1] = in[k].second;
  }
  for (size_t k = 0; k < n; k += 4) {
    kernels::LogisticFour(x.data() + 1 + k, b.data() + 1 + k, sigma.data() + 1 + k);
  }
  Floats got_one(n), want_one(n), got_four(sigma.begin() + 1, sigma.end()), want_four(n);
  for (size_t k = 0; k < n; ++k) {
    got_one[k] = kernels::LogisticOne(in[k].first, in[k].second);
    want_one[k] = RefLogisticOne(in[k].first, in[k].second);
    want_four[k] = RefLogisticFourLane(in[k].first, in[k].second);
  }
  // The clamp turns even a NaN input into a bound, so no logistic is NaN and
  // the comparison is of bits alone: a NaN from the kernel is a fault even
  // where a transcription sharing the fault would give NaN too.
  for (const Floats* got : {&got_one, &got_four}) {
    EXPECT_EQ(std::count_if(got->begin(), got->end(), [](float v) { return std::isnan(v); }), 0);
  }
  ExpectSameBits(got_one, want_one, "LogisticOne");
  ExpectSameBits(got_four, want_four, "LogisticFour");
}

int64_t UlpDistance(float a, float b) {
  return std::llabs(static_cast<int64_t>(Bits(a)) - static_cast<int64_t>(Bits(b)));
}

TEST(ElementwiseTest, LogisticEdgeValues) {
  // The single-channel form: the approximation lands within 2 ulp of the
  // correctly rounded logistic at moderate inputs, and exactly at the
  // saturation points.
  EXPECT_LE(UlpDistance(kernels::LogisticOne(2.0f, 0.0f), 0.8807971f), 2);
  EXPECT_LE(UlpDistance(kernels::LogisticOne(-10.0f, 0.0f), 0.00004539787f), 2);
  // Its own values there are one ulp off those (the single-channel form uses
  // no estimate instruction, so they hold on every processor). This pins the
  // constants, which the transcriptions above share with the kernel.
  EXPECT_EQ(Bits(kernels::LogisticOne(2.0f, 0.0f)), Bits(0.880797f));
  EXPECT_EQ(Bits(kernels::LogisticOne(-10.0f, 0.0f)), Bits(0.000045397872f));
  static_assert(0.880797f != 0.8807971f && 0.000045397872f != 0.00004539787f,
                "the pinned values must be other floats than the correctly rounded ones");
  EXPECT_EQ(Bits(kernels::LogisticOne(0.0f, 0.0f)), Bits(0.5f));
  EXPECT_EQ(Bits(kernels::LogisticOne(-0.75f, 0.75f)), Bits(0.5f));

  // Saturation, both variants; the four-channel form is within the
  // Newton-corrected reciprocal's error (about 2^-22) of 1, checked loosely.
  struct Case {
    float x;
    float want;  // exact for the single form
  };
  const Case cases[] = {{87.7f, 1.0f},   {100.0f, 1.0f}, {kInf, 1.0f},   {kNaN, 1.0f},
                        {-88.75f, 0.0f}, {-89.0f, 0.0f}, {-1e30f, 0.0f}, {-kInf, 0.0f}};
  for (const Case& c : cases) {
    EXPECT_EQ(Bits(kernels::LogisticOne(c.x, 0.0f)), Bits(c.want)) << c.x;
    float x4[4] = {c.x, c.x, c.x, c.x}, b4[4] = {}, s4[4];
    kernels::LogisticFour(x4, b4, s4);
    for (float s : s4) {
      if (c.want == 0.0f) {
        EXPECT_EQ(Bits(s), 0u) << c.x;
      } else {
        EXPECT_NEAR(s, 1.0f, std::ldexp(1.0f, -11)) << c.x;
      }
    }
  }
}

}  // namespace
}  // namespace orvane2
