#include "networks/elementwise.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>

namespace orvane2 {
namespace kernels {
namespace {

// Every kernel in this file is a fixed chain of single-precision operations,
// one instruction per step in the order written. The network outputs are
// reproducible bit for bit only as long as nobody reassociates, fuses or
// reorders a step.
//
// The bias pass, the coefficient step, the plain form and the state update
// exist only four channels at a time, with no single-element twin to keep in
// step; the pieces they have in common (the ReLU, the aux term) are written
// once below, and the in-place state update goes through StateUpdateInto.
//
// The two logistics are two sequences, not one: LogisticOne negates the bias
// and subtracts x where LogisticFour adds and then flips the sign, they reduce
// the argument and sum the polynomial's tail in different orders, and
// LogisticOne divides exactly where LogisticFour refines an RCPPS estimate by
// one Newton step. Their results part in the last bits, and each network
// needs the one its channels use, so neither may be rewritten in terms of the
// other; they share only their constants. LogisticFour takes the floor lane by
// lane through memory with std::floor, as SSE2 has no packed floor.

inline __m128 Load(const float* p) { return _mm_load_ps(p); }
inline void Store(float* p, __m128 v) { _mm_store_ps(p, v); }

// 0 where 0 > y, y otherwise. MAXPS returns its second operand when the
// comparison is false, so a NaN y comes back unchanged and -0 stays -0.
inline __m128 Relu(__m128 y) { return _mm_max_ps(_mm_setzero_ps(), y); }

// relu(product + bias): the aux term and the FFNN bias pass.
inline __m128 BiasReluStep(__m128 x, __m128 bias) { return Relu(_mm_add_ps(x, bias)); }

// One Newton step on the RSQRTPS estimate of 1 / sqrt(variance + 0.001).
inline __m128 CoefficientStep(__m128 variance) {
  const __m128 v = _mm_add_ps(variance, _mm_set1_ps(0.001f));
  const __m128 r = _mm_rsqrt_ps(v);
  __m128 u = _mm_mul_ps(r, r);
  u = _mm_mul_ps(u, v);
  u = _mm_add_ps(u, _mm_set1_ps(-3.0f));
  const __m128 w = _mm_mul_ps(r, _mm_set1_ps(-0.5f));
  return _mm_mul_ps(w, u);
}

// Plain form without the ReLU; `a` already holds x + bias (or x for the
// bias-free tail form).
inline __m128 PlainForm(__m128 a, __m128 coef, __m128 scale, __m128 shift, __m128 mean_term) {
  a = _mm_mul_ps(a, coef);
  a = _mm_mul_ps(a, scale);
  __m128 d = _mm_mul_ps(coef, mean_term);
  d = _mm_sub_ps(shift, d);
  return _mm_add_ps(d, a);
}

// Summed pre-activation of a state update. Two-term streams add the bias
// twice; three-term streams add b * 3 once, between the second and third
// cross output.
inline __m128 PreActivation2(__m128 first, __m128 second, __m128 b) {
  __m128 p = _mm_add_ps(first, second);
  p = _mm_add_ps(p, b);
  return _mm_add_ps(p, b);
}
inline __m128 PreActivation3(__m128 first, __m128 second, __m128 third, __m128 b) {
  const __m128 b3 = _mm_mul_ps(b, _mm_set1_ps(3.0f));
  __m128 p = _mm_add_ps(first, second);
  p = _mm_add_ps(p, b3);
  return _mm_add_ps(p, third);
}

// Residual form and ReLU: the old state is added inside the ReLU.
inline __m128 ResidualRelu(__m128 p, __m128 state, __m128 scale, __m128 shift, __m128 mean_term,
                           __m128 coef) {
  __m128 a = _mm_mul_ps(p, scale);
  a = _mm_sub_ps(a, mean_term);
  a = _mm_mul_ps(a, coef);
  const __m128 e = _mm_add_ps(state, shift);
  return Relu(_mm_add_ps(e, a));
}

// The logistic constants, shared by both variants.
constexpr float kClampLow = -87.8f;
constexpr float kClampHigh = 88.8f;
constexpr float kLog2e = 1.442695f;
constexpr float kLn2Hi = 0.693359375f;
constexpr float kLn2Lo = -0.00021219444f;
constexpr float kP0 = 0.00019875691f;
constexpr float kP1 = 0.0013981999f;
constexpr float kP2 = 0.008333452f;
constexpr float kP3 = 0.041665796f;
constexpr float kP4 = 0.16666666f;
constexpr float kP5 = 0.5f;

// 2^i for i in [-126, 127] and +0 for i = -127, built in the exponent field.
inline float PowerOfTwo(int32_t i) {
  const uint32_t bits = static_cast<uint32_t>(i + 127) << 23;
  float g;
  std::memcpy(&g, &bits, sizeof g);
  return g;
}

}  // namespace

void BiasRelu(const float* a, const float* bias, float* out, int64_t frames, int64_t width) {
  for (int64_t f = 0; f < frames; ++f) {
    const float* row = a + f * width;
    float* dst = out + f * width;
    for (int64_t i = 0; i < width; i += 8) {
      const __m128 lo = BiasReluStep(Load(row + i), Load(bias + i));
      const __m128 hi = BiasReluStep(Load(row + i + 4), Load(bias + i + 4));
      Store(dst + i, lo);
      Store(dst + i + 4, hi);
    }
  }
}

void BnCoefficients(const float* variance, float* coef, int64_t channels) {
  for (int64_t c = 0; c < channels; c += 4) Store(coef + c, CoefficientStep(Load(variance + c)));
}

void PlainBnRelu(const float* x, int64_t x_stride, const BnArrays& bn, const float* coef,
                 int64_t steps, int64_t channels, float* y, int64_t y_stride, const AuxTerm* aux) {
  for (int64_t t = 0; t < steps; ++t) {
    const float* src = x + t * x_stride;
    float* dst = y + t * y_stride;
    for (int64_t c = 0; c < channels; c += 4) {
      __m128 a = Load(src + c);
      if (bn.bias != nullptr) a = _mm_add_ps(a, Load(bn.bias + c));
      __m128 out = Relu(PlainForm(a, Load(coef + c), Load(bn.scale + c), Load(bn.shift + c),
                                  Load(bn.mean_term + c)));
      if (aux != nullptr) {
        const __m128 term =
            BiasReluStep(Load(aux->product + t * aux->stride + c), Load(aux->bias + c));
        out = _mm_add_ps(term, out);
      }
      Store(dst + c, out);
    }
  }
}

void StateUpdate(const float* first, const float* second, const float* third, const BnArrays& bn,
                 const float* coef, int64_t steps, int64_t channels, float* state,
                 const AuxTerm* aux) {
  StateUpdateInto(first, second, third, bn, coef, steps, channels, state, state, channels, aux);
}

void StateUpdateInto(const float* first, const float* second, const float* third,
                     const BnArrays& bn, const float* coef, int64_t steps, int64_t channels,
                     const float* state, float* out, int64_t out_stride, const AuxTerm* aux) {
  for (int64_t t = 0; t < steps; ++t) {
    const int64_t row = t * channels;
    float* dst = out + t * out_stride;
    for (int64_t c = 0; c < channels; c += 4) {
      const int64_t at = row + c;
      const __m128 b = Load(bn.bias + c);
      const __m128 p = third == nullptr ? PreActivation2(Load(first + at), Load(second + at), b)
                                        : PreActivation3(Load(first + at), Load(second + at),
                                                         Load(third + at), b);
      __m128 s = ResidualRelu(p, Load(state + at), Load(bn.scale + c), Load(bn.shift + c),
                              Load(bn.mean_term + c), Load(coef + c));
      if (aux != nullptr) {
        s = _mm_add_ps(s,
                       BiasReluStep(Load(aux->product + t * aux->stride + c), Load(aux->bias + c)));
      }
      Store(dst + c, s);
    }
  }
}

float LogisticOne(float x, float bias) {
  float t = -bias;
  t = t - x;
  t = (t > kClampLow) ? t : kClampLow;  // a NaN fails the comparison and takes the bound
  t = (t < kClampHigh) ? t : kClampHigh;
  float m = t * kLog2e;
  m = m + 0.5f;
  float j = std::floor(m);
  j = (j > -127.0f) ? j : -127.0f;
  j = (j < 127.0f) ? j : 127.0f;
  const int32_t i = static_cast<int32_t>(j);
  float r = j * kLn2Hi;
  r = t - r;
  float lo = j * kLn2Lo;
  r = r - lo;
  float p = r * kP0;
  p = p + kP1;
  p = p * r;
  p = p + kP2;
  p = p * r;
  p = p + kP3;
  p = p * r;
  p = p + kP4;
  p = p * r;
  p = p + kP5;
  float e = r * r;
  e = e * p;
  e = e + r;
  e = e + 1.0f;
  e = e * PowerOfTwo(i);
  const float d = e + 1.0f;
  return 1.0f / d;
}

void LogisticFour(const float* x, const float* bias, float* sigma) {
  const __m128 sign = _mm_set1_ps(-0.0f);
  __m128 t = _mm_add_ps(_mm_loadu_ps(x), _mm_loadu_ps(bias));
  t = _mm_xor_ps(t, sign);
  // MAXPS/MINPS return the bound when t is NaN (second operand on a false compare).
  t = _mm_max_ps(t, _mm_set1_ps(kClampLow));
  t = _mm_min_ps(t, _mm_set1_ps(kClampHigh));
  __m128 m = _mm_mul_ps(t, _mm_set1_ps(kLog2e));
  m = _mm_add_ps(m, _mm_set1_ps(0.5f));
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, m);
  for (float& lane : lanes) lane = std::floor(lane);
  __m128 j = _mm_load_ps(lanes);
  j = _mm_max_ps(j, _mm_set1_ps(-127.0f));
  j = _mm_min_ps(j, _mm_set1_ps(127.0f));
  const __m128i i = _mm_cvttps_epi32(j);
  __m128 r = _mm_add_ps(_mm_mul_ps(j, _mm_set1_ps(-kLn2Lo)), _mm_mul_ps(j, _mm_set1_ps(-kLn2Hi)));
  r = _mm_add_ps(r, t);
  __m128 p = _mm_mul_ps(r, _mm_set1_ps(kP0));
  p = _mm_add_ps(p, _mm_set1_ps(kP1));
  p = _mm_mul_ps(p, r);
  p = _mm_add_ps(p, _mm_set1_ps(kP2));
  p = _mm_mul_ps(p, r);
  p = _mm_add_ps(p, _mm_set1_ps(kP3));
  p = _mm_mul_ps(p, r);
  p = _mm_add_ps(p, _mm_set1_ps(kP4));
  p = _mm_mul_ps(p, r);
  p = _mm_add_ps(p, _mm_set1_ps(kP5));
  __m128 e = _mm_mul_ps(p, r);
  e = _mm_mul_ps(e, r);
  e = _mm_add_ps(e, _mm_set1_ps(1.0f));
  e = _mm_add_ps(e, r);
  const __m128 g = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(i, _mm_set1_epi32(127)), 23));
  e = _mm_mul_ps(g, e);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 d = _mm_add_ps(e, one);
  const __m128 r0 = _mm_rcp_ps(d);
  __m128 q = _mm_mul_ps(d, r0);
  q = _mm_sub_ps(one, q);
  q = _mm_mul_ps(q, r0);
  q = _mm_add_ps(q, r0);
  // RCPPS(+inf) is 0 and the Newton step would turn it into NaN.
  const __m128 overflow = _mm_cmpeq_ps(d, _mm_set1_ps(INFINITY));
  _mm_storeu_ps(sigma, _mm_andnot_ps(overflow, q));
}

}  // namespace kernels
}  // namespace orvane2
