#pragma once
// Elementwise stages of the network bodies, shared by FFNN, CNN1 and CNN2.
// Each is a fixed sequence of single-precision operations; results are
// bit-exact given the processor's RSQRTPS/RCPPS estimates. Vector forms work
// four channels at a time with aligned loads and stores: pointers and row
// strides (in floats) must be multiples of 16 bytes, channel counts multiples
// of 4, unless a function says otherwise.

#include <cstdint>

#include "networks/cnn_layout.h"

namespace orvane2 {
namespace kernels {

// FFNN: out[f][i] = relu(a[f][i] + bias[i]); width a multiple of 8.
void BiasRelu(const float* a, const float* bias, float* out, int64_t frames, int64_t width);

// BN coefficient step, one Newton step on the RSQRTPS estimate of
// 1 / sqrt(variance + 0.001), at each channel c in this order:
//   v = variance[c] + 0.001; r = rsqrt_estimate(v);
//   u = r * r; u = u * v; u = u + -3; w = r * -0.5; coef[c] = w * u
void BnCoefficients(const float* variance, float* coef, int64_t channels);

// The aux term relu(product[t][c] + bias[c]), added after a BN's ReLU.
struct AuxTerm {
  const float* product;  // already offset to the stream's first channel
  int64_t stride;        // floats between steps
  const float* bias;     // already offset to the stream's first channel
};

// Plain form followed by ReLU (and the aux term when `aux` is set):
//   a = x + bias (skipped when bn.bias is null, the tail form)
//   a = a * coef; a = a * scale; d = coef * mean_term; d = shift - d; y = relu(d + a)
// for t < steps, c < channels; x and y rows are x_stride / y_stride floats apart.
// bn and coef already offset to the first channel. y may alias x.
void PlainBnRelu(const float* x, int64_t x_stride, const BnArrays& bn, const float* coef,
                 int64_t steps, int64_t channels, float* y, int64_t y_stride,
                 const AuxTerm* aux = nullptr);

// Summed pre-activation of a state update from its cross outputs:
//   two terms  (third == null): p = ((first + second) + b) + b
//   three terms:                p = ((first + second) + b*3) + third
// then the residual form and ReLU on the old state s (updated in place):
//   a = p * scale; a = a - mean_term; a = a * coef; e = s + shift; s = relu(e + a)
// and, when aux is set, s = s + aux term. All tensors are steps x channels,
// contiguous (stride = channels).
void StateUpdate(const float* first, const float* second, const float* third, const BnArrays& bn,
                 const float* coef, int64_t steps, int64_t channels, float* state,
                 const AuxTerm* aux = nullptr);

// The same update written to `out` (rows out_stride floats apart) instead
// of in place; `state` is only read. out may alias state when out_stride is
// `channels`.
void StateUpdateInto(const float* first, const float* second, const float* third,
                     const BnArrays& bn, const float* coef, int64_t steps, int64_t channels,
                     const float* state, float* out, int64_t out_stride,
                     const AuxTerm* aux = nullptr);

// Logistic approximations of the output mapping; see the definitions for the
// exact operation order of each variant.
float LogisticOne(float x, float bias);  // exact division
// Four lanes, RCPPS with one Newton step; x and bias unaligned.
void LogisticFour(const float* x, const float* bias, float* sigma);

}  // namespace kernels
}  // namespace orvane2
