/*
 * Runs the convolutional network forward in float on a parameter block addressed by byte offsets,
 * either recomputing each batch norm's variance and mean term from the values reaching it or only
 * reading them. Run takes a frames-by-features input through an aux product and three convolutions
 * down to a quarter of the frames. It then runs a per-layer exchange among kStreams state tensors
 * and two up-sampling convolutions into the output convolution. Each BN ends in a ReLU whose zeros
 * are tallied per stage name in stages_. FitOutputKernel must follow Run, since it rewrites the
 * output kernel from the activation Run keeps.
 */
#include "tools/make_parameters/calibration.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tools/make_parameters/parallel.h"

namespace orvane2 {
namespace make_parameters {
namespace {

enum class Form { kSame, kDown, kUp };

// y[t] = sum over taps j of x[frame(t, j)] · w[j], w stored [tap][in][out]:
// same length (centred taps), down-sampling by 2 (taps from 2t, one zero
// frame past the end) or up-sampling by 2 (input spread to every other
// frame, two zero frames before and one after). Frames outside x count as 0.
Tensor Convolve(const Tensor& x, const float* w, int taps, int64_t out_channels, Form form) {
  const int64_t frames = x.frames, in = x.channels, out = out_channels;
  const int64_t out_frames =
      form == Form::kSame ? frames : (form == Form::kDown ? frames / 2 : 2 * frames);
  const int64_t stride = form == Form::kDown ? 2 : 1;
  const int64_t pad = form == Form::kSame ? (taps - 1) / 2 : (form == Form::kDown ? 0 : 2);
  const int64_t dilation = form == Form::kUp ? 2 : 1;
  // Maps output frame t and tap j to an input frame, or -1 for a zero; for kUp with 3 taps (pad 2,
  // dilation 2), t = 1 reads only x[0] at j = 1, and t = 2 reads x[0] at j = 0 and x[1] at j = 2.
  auto source = [&](int64_t t, int64_t j) -> int64_t {
    const int64_t at = t * stride + j - pad;
    if (at < 0 || at % dilation != 0 || at / dilation >= frames) return -1;
    return at / dilation;
  };
  Tensor y(out_frames, out);
  constexpr int64_t kFrameBlock = 16;
  // Threads split output channels, so each writes only columns o0 to o1 of y and needs no locking;
  // frames go in blocks of 16 so each frame's source is worked out once per tap, not per input
  // channel.
  ParallelFor(out, 16, [&](int64_t o0, int64_t o1) {
    const int64_t width = o1 - o0;
    for (int64_t t0 = 0; t0 < out_frames; t0 += kFrameBlock) {
      const int64_t t1 = std::min(out_frames, t0 + kFrameBlock);
      for (int64_t j = 0; j < taps; ++j) {
        int64_t src[kFrameBlock];
        for (int64_t t = t0; t < t1; ++t) src[t - t0] = source(t, j);
        for (int64_t i = 0; i < in; ++i) {
          // The [tap][in][out] order puts a tap and input channel's weights for consecutive
          // outputs side by side, so the inner loop runs over contiguous memory.
          const float* __restrict wrow = w + (j * in + i) * out + o0;
          for (int64_t t = t0; t < t1; ++t) {
            if (src[t - t0] < 0) continue;
            const float a = x.data[src[t - t0] * in + i];
            if (a == 0.0f) continue;  // most inputs are ReLU outputs
            float* __restrict yrow = y.row(t) + o0;
            for (int64_t o = 0; o < width; ++o) yrow[o] += a * wrow[o];
          }
        }
      }
    }
  });
  return y;
}

// Per-channel mean and variance over frames, in double.
void ChannelMoments(const Tensor& x, std::vector<double>* mean, std::vector<double>* var) {
  const int64_t n = x.frames, c = x.channels;
  mean->assign(c, 0.0);
  var->assign(c, 0.0);
  for (int64_t t = 0; t < n; ++t) {
    for (int64_t k = 0; k < c; ++k) (*mean)[k] += x.row(t)[k];
  }
  for (int64_t k = 0; k < c; ++k) (*mean)[k] /= double(n);
  // The second pass measures deviations from the finished mean; division is by n, giving the
  // population variance.
  for (int64_t t = 0; t < n; ++t) {
    for (int64_t k = 0; k < c; ++k) {
      const double d = x.row(t)[k] - (*mean)[k];
      (*var)[k] += d * d;
    }
  }
  for (int64_t k = 0; k < c; ++k) (*var)[k] /= double(n);
}

// Lower bound on a calibrated variance, so a channel that barely varies is not blown up by the
// 1/sqrt in Coefficient.
constexpr float kVarianceFloor = 1e-3f;
// Added to every variance in Coefficient; with a calibrated variance floored at 1e-3, the
// coefficient is at most 1/sqrt(0.002), about 22.4.
constexpr float kEpsilon = 0.001f;

}  // namespace

float CnnPass::Coefficient(float variance) { return 1.0f / std::sqrt(variance + kEpsilon); }

// Linear search by name, appending a zeroed count on first use, so stages_ keeps first-use order;
// the reference stays valid only until another name is appended.
StageCount& CnnPass::Stage(const std::string& name) {
  for (StageCount& s : stages_) {
    if (s.name == name) return s;
  }
  stages_.push_back({name, 0, 0});
  return stages_.back();
}

void CnnPass::PlainBn(const BnOffsets& bn, Tensor* x, const std::string& stage) {
  const int64_t channels = x->channels;
  float* variance = At(bn.variance);
  float* mean_term = At(bn.mean_term);
  const float* scale = At(bn.scale);
  const float* shift = At(bn.shift);
  // A negative offset means no bias; the bias goes in before the moments are taken, so calibration
  // sees it.
  if (bn.bias >= 0) {
    const float* bias = At(bn.bias);
    for (int64_t t = 0; t < x->frames; ++t) {
      for (int64_t c = 0; c < channels; ++c) x->row(t)[c] += bias[c];
    }
  }
  // Calibration stores the floored variance of the unscaled values and the mean already multiplied
  // by scale, the form both this formula and StateUpdate use.
  if (calibrate_) {
    std::vector<double> mean, var;
    ChannelMoments(*x, &mean, &var);
    for (int64_t c = 0; c < channels; ++c) {
      variance[c] = std::max(static_cast<float>(var[c]), kVarianceFloor);
      mean_term[c] = static_cast<float>(mean[c]) * scale[c];
    }
  }
  // Folds the BN into offset + x·coefficient·scale = shift + coefficient·(x·scale − mean_term);
  // mean 2, variance 4, scale 1 and shift 0 give coefficient ≈ 0.49994 and offset ≈ −0.99988, so x
  // = 4 maps to about 1.0.
  std::vector<float> coefficient(channels), offset(channels);
  for (int64_t c = 0; c < channels; ++c) {
    coefficient[c] = Coefficient(variance[c]);
    offset[c] = shift[c] - coefficient[c] * mean_term[c];
  }
  StageCount& count = Stage(stage);
  for (int64_t t = 0; t < x->frames; ++t) {
    float* row = x->row(t);
    for (int64_t c = 0; c < channels; ++c) {
      const float y = offset[c] + row[c] * coefficient[c] * scale[c];
      row[c] = y < 0.0f ? 0.0f : y;
      count.zeros += row[c] == 0.0f;
    }
  }
  count.total += x->frames * channels;
}

void CnnPass::StateUpdate(const BnOffsets& bn, const Tensor& p, Tensor* state,
                          const std::string& stage) {
  const int64_t channels = p.channels;
  float* variance = At(bn.variance);
  float* mean_term = At(bn.mean_term);
  const float* scale = At(bn.scale);
  const float* shift = At(bn.shift);
  if (calibrate_) {
    std::vector<double> mean, var;
    ChannelMoments(p, &mean, &var);
    for (int64_t c = 0; c < channels; ++c) {
      variance[c] = std::max(static_cast<float>(var[c]), kVarianceFloor);
      mean_term[c] = static_cast<float>(mean[c]) * scale[c];
    }
  }
  StageCount& count = Stage(stage);
  for (int64_t t = 0; t < p.frames; ++t) {
    float* s = state->row(t);
    for (int64_t c = 0; c < channels; ++c) {
      // Normalised like PlainBn, but the shift goes onto the existing state and the ReLU acts on
      // their sum, updating the state in place.
      const float a = (p.row(t)[c] * scale[c] - mean_term[c]) * Coefficient(variance[c]);
      const float y = (s[c] + shift[c]) + a;
      s[c] = y < 0.0f ? 0.0f : y;
      count.zeros += s[c] == 0.0f;
    }
  }
  count.total += p.frames * channels;
}

Tensor CnnPass::Run(const float* input, int64_t frames) {
  // Two halvings give T = frames / 4 in integer division: 1003 frames become 501, then 250.
  const int64_t F = shape_.F, C = shape_.C, T = frames / 4;
  const CnnLayout& l = layout_;

  // Aux path: four frames' last 1024 features side by side, one product.
  Tensor aux_input(T, kAuxWidth);
  // Element i reads input frame i / 1024 at feature P + i % 1024; i = 1500 reads frame 1, feature
  // P + 476.
  for (int64_t i = 0; i < T * kAuxWidth; ++i) {
    aux_input.data[i] = input[(i / 1024) * F + shape_.P + i % 1024];
  }
  Tensor aux = Convolve(aux_input, At(l.aux_weights()), 1, 4 * C, Form::kSame);
  {
    const float* bias = At(l.aux_bias());
    StageCount& count = Stage("aux term");
    for (int64_t t = 0; t < T; ++t) {
      for (int64_t j = 0; j < 4 * C; ++j) {
        const float v = aux.row(t)[j] + bias[j];
        aux.row(t)[j] = v < 0.0f ? 0.0f : v;
        count.zeros += aux.row(t)[j] == 0.0f;
      }
    }
    count.total += T * 4 * C;
  }

  Tensor x(frames, F);
  std::copy(input, input + frames * F, x.data.begin());
  Tensor a1 = Convolve(x, At(l.conv1_kernel()), 7, shape_.C1, Form::kSame);
  PlainBn(l.bn1(), &a1, "conv1");
  Tensor a2 = Convolve(a1, At(l.conv2_kernel()), 3, shape_.C2, Form::kDown);
  PlainBn(l.bn2(), &a2, "conv2");
  Tensor a3 = Convolve(a2, At(l.conv3_kernel()), 3, 4 * C, Form::kDown);
  PlainBn(l.bn3(), &a3, "conv3");

  // Stream k takes columns k·C to k·C + C − 1 of both the aux term and conv3's output.
  std::vector<Tensor> state(kStreams, Tensor(T, C)), aux_term(kStreams, Tensor(T, C));
  for (int k = 0; k < kStreams; ++k) {
    for (int64_t t = 0; t < T; ++t) {
      for (int64_t c = 0; c < C; ++c) {
        aux_term[k].row(t)[c] = aux.row(t)[k * C + c];
        state[k].row(t)[c] = aux_term[k].row(t)[c] + a3.row(t)[k * C + c];
      }
    }
  }

  for (int layer = 1; layer <= kLayers; ++layer) {
    const std::string suffix = " " + std::to_string(layer);
    std::vector<Tensor> hidden(kStreams);
    // Every hidden tensor is built before any state of this layer changes, so the order of updates
    // over s does not alter the result.
    for (int n = 0; n < kStreams; ++n) {
      hidden[n] = Convolve(state[n], At(l.hidden_kernel(layer, n)), 3, C, Form::kSame);
      PlainBn(l.hidden_bn(layer, n), &hidden[n], "hidden" + suffix);
    }
    for (int s = 0; s < kStreams; ++s) {
      Tensor p(T, C);
      int terms = 0;
      // Neighbours clipped at the ends: two terms for the first and last stream, three in between,
      // and the bias is scaled by that count.
      for (int n = std::max(0, s - 1); n <= std::min(kStreams - 1, s + 1); ++n) {
        const Tensor cross =
            Convolve(hidden[n], At(l.cross_kernel(layer, n, s)), 3, C, Form::kSame);
        for (size_t i = 0; i < p.data.size(); ++i) p.data[i] += cross.data[i];
        ++terms;
      }
      const BnOffsets bn = l.state_bn(layer, s);
      const float* bias = At(bn.bias);
      for (int64_t t = 0; t < T; ++t) {
        for (int64_t c = 0; c < C; ++c) p.row(t)[c] += bias[c] * static_cast<float>(terms);
      }
      StateUpdate(bn, p, &state[s], "state" + suffix);
      // After layers 1 and 2 the aux slice is added on top of the ReLU output.
      if (layer <= 2) {
        for (size_t i = 0; i < p.data.size(); ++i) state[s].data[i] += aux_term[s].data[i];
      }
    }
  }

  Tensor joined(T, 4 * C);
  for (int k = 0; k < kStreams; ++k) {
    for (int64_t t = 0; t < T; ++t) {
      std::copy(state[k].row(t), state[k].row(t) + C, joined.row(t) + k * C);
    }
  }
  Tensor u1 = Convolve(joined, At(l.up1_kernel()), 3, 2 * C, Form::kUp);
  PlainBn(l.up1_bn(), &u1, "up1");
  Tensor u2 = Convolve(u1, At(l.up2_kernel()), 3, C, Form::kUp);
  PlainBn(l.up2_bn(), &u2, "up2");
  Tensor out = Convolve(u2, At(l.output_kernel()), 7, shape_.K, Form::kSame);
  last_activation_ = std::move(u2);
  return out;
}

void CnnPass::FitOutputKernel(float target) {
  const Tensor& u = last_activation_;
  const int64_t C = shape_.C, K = shape_.K, n = u.frames;
  float* w = At(layout_.output_kernel());

  // The mean over frames of each kernel input (tap j, channel i); moving
  // each output channel's kernel against it removes that channel's mean with
  // the smallest change to the kernel.
  std::vector<double> mu(7 * C, 0.0);
  // mu is each kernel input's mean over all n output frames, frames outside u counting as zero, so
  // mu·w is exactly each output channel's mean.
  for (int64_t t = 0; t < n; ++t) {
    for (int64_t j = 0; j < 7; ++j) {
      const int64_t src = t + j - 3;
      if (src < 0 || src >= n) continue;
      for (int64_t i = 0; i < C; ++i) mu[j * C + i] += u.row(src)[i];
    }
  }
  double norm = 0.0;
  for (double& m : mu) {
    m /= double(n);
    norm += m * m;
  }
  std::vector<double> mean, var;
  ChannelMoments(Convolve(u, w, 7, K, Form::kSame), &mean, &var);
  // Subtracting mean[o]·mu/norm from column o lowers its mean by mean[o], leaving zero; if u is
  // all zero, norm is 0 and the kernel is left alone.
  if (norm > 0.0) {
    for (int64_t k = 0; k < 7 * C; ++k) {
      for (int64_t o = 0; o < K; ++o) {
        w[k * K + o] -= static_cast<float>(mean[o] * mu[k] / norm);
      }
    }
  }
  ChannelMoments(Convolve(u, w, 7, K, Form::kSame), &mean, &var);
  for (int64_t o = 0; o < K; ++o) {
    // Scaling keeps the zero mean; the 1e-12 floor caps the gain at target·1e6 instead of dividing
    // by zero.
    const float gain = static_cast<float>(target / std::sqrt(std::max(var[o], 1e-12)));
    for (int64_t k = 0; k < 7 * C; ++k) w[k * K + o] *= gain;
  }
}

}  // namespace make_parameters
}  // namespace orvane2
