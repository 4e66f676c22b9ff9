/*
 * Computes CNN1 and CNN2 in double precision from the parameter block alone, as a yardstick for
 * the tests. Convolve is the only convolution loop. Same, Down and Up just tell it which input
 * frame each output frame reads through each tap, with -1 meaning a zero frame. Bn and BnRelu
 * apply per-channel batch normalisation and ReLU. CnnReferenceForward runs four stages in order:
 * the aux path and the front convolutions into kStreams streams, then kLayers residual layers
 * whose streams exchange with their neighbours, then the upsampling tail, then the logistic output
 * mapping.
 */
#include "tests/networks_cnn_reference.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

namespace orvane2 {
namespace testing {
namespace {

using Tensor = std::vector<double>;  // frames x channels, frame-major

// Splits [0, count) over the machine's cores; the forward pass is ~14 G
// multiply-adds for CNN2, too slow on one.
void ParallelFor(int64_t count, const std::function<void(int64_t, int64_t)>& body) {
  // Uses at least one thread and no more than count, since hardware_concurrency may report 0.
  // Worker w takes [count·w/threads, count·(w+1)/threads): a count of 10 on 4 threads gives [0,2),
  // [2,5), [5,7) and [7,10). A count of 0 starts no thread.
  const int64_t threads =
      std::min<int64_t>(count, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (int64_t w = 0; w < threads; ++w) {
    pool.emplace_back(body, count * w / threads, count * (w + 1) / threads);
  }
  for (std::thread& t : pool) t.join();
}

// out[t][o] = sum over taps j and input channels i of in[source(t, j)][i] ×
// kernel[j][i][o]; a source of -1 contributes nothing (a zero frame).
Tensor Convolve(const Tensor& in, int64_t in_channels, const float* kernel, int taps,
                int64_t out_channels, int64_t out_frames,
                const std::function<int64_t(int64_t t, int j)>& source) {
  // Zero-initialised, and each worker writes only the rows of its own frames, so no two workers
  // write the same element.
  Tensor out(out_frames * out_channels);
  ParallelFor(out_frames, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      double* acc = &out[t * out_channels];
      for (int j = 0; j < taps; ++j) {
        const int64_t s = source(t, j);
        if (s < 0) continue;
        for (int64_t i = 0; i < in_channels; ++i) {
          const double x = in[s * in_channels + i];
          if (x == 0) continue;  // half of every post-ReLU tensor
          // The kernel is laid out by tap, then input channel, then output channel.
          const float* w = kernel + (j * in_channels + i) * out_channels;
          for (int64_t o = 0; o < out_channels; ++o) acc[o] += x * w[o];
        }
      }
    }
  });
  return out;
}

// The four convolution forms along the frame axis, `frames` input frames.
Tensor Same(const Tensor& in, int64_t frames, int64_t cin, const float* kernel, int taps,
            int64_t cout) {
  // Half the taps on each side keep the frame count. With 7 taps, pad is 3 and output 0 reads
  // frames -3 to 3, the first three of which are zero frames.
  const int pad = taps / 2;
  return Convolve(in, cin, kernel, taps, cout, frames, [=](int64_t t, int j) -> int64_t {
    const int64_t s = t + j - pad;
    return s >= 0 && s < frames ? s : -1;
  });
}

// Stride 2 with no left padding: output t reads frames 2t, 2t+1 and 2t+2, and any read past the
// last frame gives a zero frame.
Tensor Down(const Tensor& in, int64_t frames, int64_t cin, const float* kernel, int64_t cout) {
  return Convolve(in, cin, kernel, 3, cout, frames / 2, [=](int64_t t, int j) -> int64_t {
    const int64_t s = 2 * t + j;
    return s < frames ? s : -1;
  });
}

Tensor Up(const Tensor& in, int64_t frames, int64_t cin, const float* kernel, int64_t cout) {
  // Output 2u: in[u - 1] through tap 0 and in[u] through tap 2; output
  // 2u + 1: in[u] through tap 1.
  return Convolve(in, cin, kernel, 3, cout, 2 * frames, [=](int64_t t, int j) -> int64_t {
    const int64_t u = t / 2;
    if (t % 2 == 1) return j == 1 ? u : -1;
    // For t = 0, tap 0 asks for frame -1, which Convolve skips, so output 0 gets only in[0]
    // through tap 2.
    if (j == 0) return u - 1;
    return j == 2 ? u : -1;
  });
}

double Relu(double y) { return y > 0 ? y : 0; }

// Pointers into the parameter block, one float per channel. bias is null when the layout has none,
// and Plain then adds 0.
struct Bn {
  const float *variance, *bias, *scale, *shift, *mean_term;
  double Coefficient(int64_t c) const { return 1.0 / std::sqrt(double{variance[c]} + 0.001); }
  // (x + bias − mean) × scale / sqrt(variance + 0.001) + shift, with
  // mean_term = mean × scale.
  double Plain(double x, int64_t c) const {
    // The mean enters only as the stored product mean × scale, subtracted after the scaling.
    const double a = x + (bias ? bias[c] : 0.0);
    return (a * scale[c] - mean_term[c]) * Coefficient(c) + shift[c];
  }
};

// ReLU(BN(x)) over a whole tensor.
Tensor BnRelu(const Tensor& x, int64_t frames, int64_t channels, const Bn& bn) {
  Tensor y(x.size());
  for (int64_t t = 0; t < frames; ++t) {
    for (int64_t c = 0; c < channels; ++c)
      y[t * channels + c] = Relu(bn.Plain(x[t * channels + c], c));
  }
  return y;
}

}  // namespace

std::vector<double> CnnReferenceForward(const CnnReferenceParams& params, const float* input) {
  const CnnLayout& layout = *params.layout;
  const CnnShape& s = layout.shape();
  const int64_t N = s.N, F = s.F, T = s.T, C = s.C, K = s.K;
  // Byte offsets become float pointers by dividing by 4: an offset of 4096 names block + 1024.
  auto at = [&](int64_t byte_offset) { return params.block + byte_offset / 4; };
  auto bn = [&](const BnOffsets& o) {
    return Bn{at(o.variance), o.bias < 0 ? nullptr : at(o.bias), at(o.scale), at(o.shift),
              at(o.mean_term)};
  };

  // Front: the aux path over the last 1024 features of four frames at a time.
  const int64_t aux_features = kAuxWidth / 4;
  const float* aux_weights = at(layout.aux_weights());
  const float* aux_bias = at(layout.aux_bias());
  Tensor aux(T * 4 * C);
  ParallelFor(T, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      for (int64_t l = 0; l < kAuxWidth; ++l) {
        // l / aux_features picks one of frames 4t to 4t+3, and l % aux_features picks a feature
        // within that frame's last aux_features. For example, l = aux_features + 5 reads frame 4t
        // + 1, feature F − aux_features + 5.
        const int64_t frame = 4 * t + l / aux_features;
        const double x = input[frame * F + (F - aux_features) + l % aux_features];
        for (int64_t j = 0; j < 4 * C; ++j) aux[t * 4 * C + j] += x * aux_weights[l * 4 * C + j];
      }
    }
  });
  for (int64_t t = 0; t < T; ++t) {
    for (int64_t j = 0; j < 4 * C; ++j) aux[t * 4 * C + j] = Relu(aux[t * 4 * C + j] + aux_bias[j]);
  }

  const Tensor x0(input, input + N * F);
  const Tensor a1 =
      BnRelu(Same(x0, N, F, at(layout.conv1_kernel()), 7, s.C1), N, s.C1, bn(layout.bn1()));
  const Tensor a2 =
      BnRelu(Down(a1, N, s.C1, at(layout.conv2_kernel()), s.C2), N / 2, s.C2, bn(layout.bn2()));
  // No ReLU here: bn3 and ReLU are applied per stream below, and the aux path is added after the
  // ReLU.
  const Tensor c3 = Down(a2, N / 2, s.C2, at(layout.conv3_kernel()), 4 * C);
  const Bn bn3 = bn(layout.bn3());
  std::vector<Tensor> state(kStreams, Tensor(T * C));
  for (int k = 0; k < kStreams; ++k) {
    for (int64_t t = 0; t < T; ++t) {
      for (int64_t c = 0; c < C; ++c) {
        // Stream k takes channel block k of the 4C channels, and bn3 is indexed by the full
        // channel j, not by c.
        const int64_t j = k * C + c;
        state[k][t * C + c] = aux[t * 4 * C + j] + Relu(bn3.Plain(c3[t * 4 * C + j], j));
      }
    }
  }

  // Nine residual layers; neighbours exchange through the cross convolutions.
  for (int layer = 1; layer <= kLayers; ++layer) {
    std::vector<Tensor> hidden(kStreams);
    for (int n = 0; n < kStreams; ++n) {
      hidden[n] = BnRelu(Same(state[n], T, C, at(layout.hidden_kernel(layer, n)), 3, C), T, C,
                         bn(layout.hidden_bn(layer, n)));
    }
    std::vector<Tensor> next(kStreams);
    for (int to = 0; to < kStreams; ++to) {
      const Bn b = bn(layout.state_bn(layer, to));
      Tensor sum(T * C);
      int terms = 0;
      // Only the stream itself and its neighbours feed it: stream 0 sums streams 0 and 1 (two
      // terms), while an inner stream sums three.
      for (int from = std::max(0, to - 1); from <= std::min(kStreams - 1, to + 1); ++from) {
        const Tensor x = Same(hidden[from], T, C, at(layout.cross_kernel(layer, from, to)), 3, C);
        for (int64_t i = 0; i < T * C; ++i) sum[i] += x[i];
        ++terms;
      }
      next[to] = Tensor(T * C);
      for (int64_t t = 0; t < T; ++t) {
        for (int64_t c = 0; c < C; ++c) {
          const int64_t i = t * C + c;
          // Each summed cross convolution brings the state bias once, so the bias is multiplied by
          // terms.
          const double p = sum[i] + terms * double{b.bias[c]};
          // The residual adds the old state before the ReLU. The aux path joins only in layers 1
          // and 2, after the ReLU.
          double y = Relu(state[to][i] + b.shift[c] +
                          (p * b.scale[c] - b.mean_term[c]) * b.Coefficient(c));
          if (layer <= 2) y += aux[t * 4 * C + to * C + c];
          next[to][i] = y;
        }
      }
    }
    state = std::move(next);
  }

  // Tail: back to the frame rate.
  Tensor joined(T * 4 * C);
  // Undoes the split at the front: stream k returns to channels kC to kC + C − 1.
  for (int64_t t = 0; t < T; ++t) {
    for (int k = 0; k < kStreams; ++k) {
      for (int64_t c = 0; c < C; ++c) joined[t * 4 * C + k * C + c] = state[k][t * C + c];
    }
  }
  const Tensor u1 = BnRelu(Up(joined, T, 4 * C, at(layout.up1_kernel()), 2 * C), 2 * T, 2 * C,
                           bn(layout.up1_bn()));
  const Tensor u2 =
      BnRelu(Up(u1, 2 * T, 2 * C, at(layout.up2_kernel()), C), N, C, bn(layout.up2_bn()));
  const Tensor o = Same(u2, N, C, at(layout.output_kernel()), 7, K);

  // Output mapping with the exact logistic.
  const float* bias = params.output_tables;
  const float* scale = params.output_tables + K;
  const float* offset = params.output_tables + 2 * K;
  std::vector<double> out(N * K);
  for (int64_t n = 0; n < N; ++n) {
    for (int64_t c = 0; c < K; ++c) {
      // With o + bias = 0, the logistic is 0.5 and y = 0.49 × scale + offset.
      const double sigma = 1.0 / (1.0 + std::exp(-(o[n * K + c] + bias[c])));
      double y = (sigma - 0.01) * scale[c] + offset[c];
      // Only channel 0 gets the frame's input feature 0, and only when the flag is set.
      if (params.adds_input_feature0 && c == 0) y += input[n * F];
      out[n * K + c] = y;
    }
  }
  return out;
}

}  // namespace testing
}  // namespace orvane2
