// orvane2-make-parameters <out-dir> [--stats]
//
// Writes a synthetic parameter set (ffnn.bin, cnn1.bin, cnn2.bin,
// cnn1_output.bin, cnn2_output.bin) for builds that have no trained one.
//
// The values are meant to make the networks behave like trained ones on
// ordinary inputs: weights are He-scaled random values, and every batch
// normalisation carries the statistics that a forward pass over an ordinary
// input actually produces at that point, so no stage saturates or dies. The
// output convolution is centred and scaled so that the logistic of each
// output channel spreads over (0, 1).
//
// The files are the same bits on every machine: random values come from the
// integer generator of support/synthetic.h, all arithmetic is IEEE single or
// double precision with a fixed order per value (threads split work by output
// element, never inside a sum), and the only library function whose result
// is written is the correctly rounded square root.
//
// --stats runs both convolutional networks again on a fresh input of full
// length and the FFNN on one block, and prints how many ReLU outputs are zero
// per stage and how the logistic of each output channel spreads.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "networks/cnn_layout.h"
#include "support/synthetic.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the parameter files hold little-endian float32 values");

namespace orvane2 {
namespace {

using synthetic::Rng;

// ---------------------------------------------------------------------------
// Work splitting

int ThreadCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(std::min(n, 16u));
}

// Runs body(begin, end) over [0, count) in contiguous pieces whose length is
// a multiple of `grain`, one thread per piece. Every element is computed by
// one thread in a fixed order, so results do not depend on the thread count.
void ParallelFor(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& body) {
  const int64_t threads = std::min<int64_t>(ThreadCount(), (count + grain - 1) / grain);
  if (threads <= 1) {
    body(0, count);
    return;
  }
  int64_t piece = (count + threads - 1) / threads;
  piece = (piece + grain - 1) / grain * grain;
  std::vector<std::thread> workers;
  for (int64_t begin = piece; begin < count; begin += piece) {
    workers.emplace_back(body, begin, std::min(count, begin + piece));
  }
  body(0, std::min(count, piece));
  for (std::thread& w : workers) w.join();
}

// ---------------------------------------------------------------------------
// Random arrays

struct FillJob {
  enum Kind { kNormal, kUniform, kConstant } kind;
  float a, b;  // normal: standard deviation a; uniform: [a, b]; constant: a
  float* data;
  int64_t count;
};

// Each chunk of an array draws from its own seed, derived from the set, the
// array's number and the chunk's number only, so that the values do not
// depend on how the chunks are spread over threads.
constexpr int64_t kFillChunk = int64_t{1} << 18;

uint64_t ChunkSeed(uint64_t set, uint64_t array, uint64_t chunk) {
  Rng a(set);
  Rng b(a.NextU64() ^ (array * 0x9E3779B97F4A7C15ull));
  Rng c(b.NextU64() ^ (chunk * 0xD1B54A32D192ED03ull));
  return c.NextU64();
}

void RunFillJobs(uint64_t set, const std::vector<FillJob>& jobs) {
  struct Chunk {
    size_t job;
    int64_t begin, end, number;
  };
  std::vector<Chunk> chunks;
  for (size_t j = 0; j < jobs.size(); ++j) {
    int64_t number = 0;
    for (int64_t begin = 0; begin < jobs[j].count; begin += kFillChunk) {
      chunks.push_back({j, begin, std::min(jobs[j].count, begin + kFillChunk), number++});
    }
  }
  ParallelFor(static_cast<int64_t>(chunks.size()), 1, [&](int64_t first, int64_t last) {
    for (int64_t k = first; k < last; ++k) {
      const Chunk& chunk = chunks[k];
      const FillJob& job = jobs[chunk.job];
      Rng rng(ChunkSeed(set, chunk.job, chunk.number));
      for (int64_t i = chunk.begin; i < chunk.end; ++i) {
        float v = job.a;
        if (job.kind == FillJob::kNormal) {
          v = rng.Normal() * job.a;
        } else if (job.kind == FillJob::kUniform) {
          v = std::min(job.b, std::max(job.a, rng.Uniform(job.a, job.b)));
        }
        job.data[i] = v;
      }
    }
  });
}

// He-style standard deviation gain / sqrt(fan_in), correctly rounded.
float StdDev(double gain_squared, int64_t fan_in) {
  return static_cast<float>(std::sqrt(gain_squared / static_cast<double>(fan_in)));
}

// ---------------------------------------------------------------------------
// Files

bool WriteFile(const std::filesystem::path& dir, const char* name, const float* data,
               size_t floats) {
  // Written under a temporary name and renamed, so that an interrupted build
  // never leaves a short file under the real name.
  const std::filesystem::path path = dir / name;
  const std::filesystem::path temp = dir / (std::string(name) + ".partial");
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "orvane2-make-parameters: cannot create %s\n", temp.c_str());
    return false;
  }
  const bool written = std::fwrite(data, sizeof(float), floats, f) == floats;
  const bool closed = std::fclose(f) == 0;
  std::error_code error;
  if (written && closed) std::filesystem::rename(temp, path, error);
  if (!written || !closed || error) {
    std::fprintf(stderr, "orvane2-make-parameters: cannot write %s\n", path.c_str());
    std::filesystem::remove(temp, error);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// FFNN

constexpr int64_t kFfnnIn = 615, kFfnnHidden = 2048, kFfnnOut = 1024;

struct FfnnParams {
  // The block in its order: W2, W3, W4, W1, b1, b2, b3, b4.
  std::vector<float> block;
  float* w[4];  // W1 to W4, row-major [in][out]
  float* b[4];  // b1 to b4
  int64_t rows[4] = {kFfnnIn, kFfnnHidden, kFfnnHidden, kFfnnHidden};
  int64_t cols[4] = {kFfnnHidden, kFfnnHidden, kFfnnHidden, kFfnnOut};
};

void MakeFfnn(FfnnParams* p) {
  const int64_t w_sizes[4] = {kFfnnHidden * kFfnnHidden, kFfnnHidden * kFfnnHidden,
                              kFfnnHidden * kFfnnOut, kFfnnIn * kFfnnHidden};  // W2 W3 W4 W1
  int64_t total = w_sizes[0] + w_sizes[1] + w_sizes[2] + w_sizes[3] + 3 * kFfnnHidden + kFfnnOut;
  p->block.assign(total, 0.0f);
  float* at = p->block.data();
  float* stored[4];
  for (int i = 0; i < 4; ++i) {
    stored[i] = at;
    at += w_sizes[i];
  }
  p->w[1] = stored[0];
  p->w[2] = stored[1];
  p->w[3] = stored[2];
  p->w[0] = stored[3];
  for (int i = 0; i < 4; ++i) {
    p->b[i] = at;
    at += p->cols[i];
  }
  std::vector<FillJob> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.push_back(
        {FillJob::kNormal, StdDev(2.0, p->rows[i]), 0, p->w[i], p->rows[i] * p->cols[i]});
  }
  for (int i = 0; i < 4; ++i) {
    jobs.push_back({FillJob::kUniform, -0.05f, 0.05f, p->b[i], p->cols[i]});
  }
  RunFillJobs(0xFF00, jobs);
}

void FfnnStats(const FfnnParams& p) {
  constexpr int64_t kFrames = 50;
  std::vector<float> x(kFrames * kFfnnIn);
  synthetic::FillOrdinaryInput(x.data(), kFrames, kFfnnIn, 7);
  for (int layer = 0; layer < 4; ++layer) {
    const int64_t rows = p.rows[layer], cols = p.cols[layer];
    std::vector<float> y(kFrames * cols, 0.0f);
    ParallelFor(cols, 16, [&](int64_t o0, int64_t o1) {
      for (int64_t f = 0; f < kFrames; ++f) {
        float* out = y.data() + f * cols;
        for (int64_t l = 0; l < rows; ++l) {
          const float a = x[f * rows + l];
          const float* w = p.w[layer] + l * cols;
          for (int64_t o = o0; o < o1; ++o) out[o] += a * w[o];
        }
      }
    });
    int64_t active = 0;
    double sum = 0, sum2 = 0;
    float max = 0;
    for (int64_t i = 0; i < kFrames * cols; ++i) {
      const float v = std::max(0.0f, y[i] + p.b[layer][i % cols]);
      y[i] = v;
      active += v > 0;
      sum += v;
      sum2 += double(v) * v;
      max = std::max(max, v);
    }
    const double n = double(kFrames * cols);
    std::printf("  ffnn layer %d: %.1f%% active, mean %.3f, rms %.3f, max %.3f\n", layer + 1,
                100.0 * active / n, sum / n, std::sqrt(sum2 / n), max);
    x.swap(y);
  }
}

// ---------------------------------------------------------------------------
// CNN forward pass in plain float, for calibration and for the statistics

struct Tensor {
  Tensor() = default;
  Tensor(int64_t f, int64_t c) : frames(f), channels(c), data(f * c, 0.0f) {}
  float* row(int64_t t) { return data.data() + t * channels; }
  const float* row(int64_t t) const { return data.data() + t * channels; }
  int64_t frames = 0, channels = 0;
  std::vector<float> data;
};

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
  auto source = [&](int64_t t, int64_t j) -> int64_t {
    const int64_t at = t * stride + j - pad;
    if (at < 0 || at % dilation != 0 || at / dilation >= frames) return -1;
    return at / dilation;
  };
  Tensor y(out_frames, out);
  constexpr int64_t kFrameBlock = 16;
  ParallelFor(out, 16, [&](int64_t o0, int64_t o1) {
    const int64_t width = o1 - o0;
    for (int64_t t0 = 0; t0 < out_frames; t0 += kFrameBlock) {
      const int64_t t1 = std::min(out_frames, t0 + kFrameBlock);
      for (int64_t j = 0; j < taps; ++j) {
        int64_t src[kFrameBlock];
        for (int64_t t = t0; t < t1; ++t) src[t - t0] = source(t, j);
        for (int64_t i = 0; i < in; ++i) {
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
  for (int64_t t = 0; t < n; ++t) {
    for (int64_t k = 0; k < c; ++k) {
      const double d = x.row(t)[k] - (*mean)[k];
      (*var)[k] += d * d;
    }
  }
  for (int64_t k = 0; k < c; ++k) (*var)[k] /= double(n);
}

struct StageCount {
  std::string name;
  int64_t zeros = 0, total = 0;
};

constexpr float kVarianceFloor = 1e-3f;
constexpr float kEpsilon = 0.001f;

class CnnPass {
 public:
  // With `calibrate`, every BN's variance and mean term are set from the
  // values it normalises, in the order of the computation, before it is
  // applied.
  CnnPass(const CnnLayout& layout, float* block, bool calibrate)
      : layout_(layout), shape_(layout.shape()), block_(block), calibrate_(calibrate) {}

  // Returns the output-convolution result, N x K; keeps the second upsampled
  // activation for FitOutputKernel.
  Tensor Run(const float* input, int64_t frames);

  // Centres every output channel of the output convolution on the last input
  // and scales it to standard deviation `target`, by changing the kernel.
  void FitOutputKernel(float target);

  const std::vector<StageCount>& stages() const { return stages_; }

 private:
  float* At(int64_t offset) const { return block_ + offset / 4; }
  StageCount& Stage(const std::string& name);
  float Coefficient(float variance) const { return 1.0f / std::sqrt(variance + kEpsilon); }
  void PlainBn(const BnOffsets& bn, Tensor* x, const std::string& stage);
  void StateUpdate(const BnOffsets& bn, const Tensor& p, Tensor* state, const std::string& stage);

  const CnnLayout& layout_;
  const CnnShape shape_;
  float* block_;
  bool calibrate_;
  std::vector<StageCount> stages_;
  Tensor last_activation_;
};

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
  if (bn.bias >= 0) {
    const float* bias = At(bn.bias);
    for (int64_t t = 0; t < x->frames; ++t) {
      for (int64_t c = 0; c < channels; ++c) x->row(t)[c] += bias[c];
    }
  }
  if (calibrate_) {
    std::vector<double> mean, var;
    ChannelMoments(*x, &mean, &var);
    for (int64_t c = 0; c < channels; ++c) {
      variance[c] = std::max(static_cast<float>(var[c]), kVarianceFloor);
      mean_term[c] = static_cast<float>(mean[c]) * scale[c];
    }
  }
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
      const float a = (p.row(t)[c] * scale[c] - mean_term[c]) * Coefficient(variance[c]);
      const float y = (s[c] + shift[c]) + a;
      s[c] = y < 0.0f ? 0.0f : y;
      count.zeros += s[c] == 0.0f;
    }
  }
  count.total += p.frames * channels;
}

Tensor CnnPass::Run(const float* input, int64_t frames) {
  const int64_t F = shape_.F, C = shape_.C, T = frames / 4;
  const CnnLayout& l = layout_;

  // Aux path: four frames' last 1024 features side by side, one product.
  Tensor aux_input(T, kAuxWidth);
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
    for (int n = 0; n < kStreams; ++n) {
      hidden[n] = Convolve(state[n], At(l.hidden_kernel(layer, n)), 3, C, Form::kSame);
      PlainBn(l.hidden_bn(layer, n), &hidden[n], "hidden" + suffix);
    }
    for (int s = 0; s < kStreams; ++s) {
      Tensor p(T, C);
      int terms = 0;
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
  if (norm > 0.0) {
    for (int64_t k = 0; k < 7 * C; ++k) {
      for (int64_t o = 0; o < K; ++o) {
        w[k * K + o] -= static_cast<float>(mean[o] * mu[k] / norm);
      }
    }
  }
  ChannelMoments(Convolve(u, w, 7, K, Form::kSame), &mean, &var);
  for (int64_t o = 0; o < K; ++o) {
    const float gain = static_cast<float>(target / std::sqrt(std::max(var[o], 1e-12)));
    for (int64_t k = 0; k < 7 * C; ++k) w[k * K + o] *= gain;
  }
}

// ---------------------------------------------------------------------------
// CNN parameter sets

struct CnnSet {
  const char* name;
  const CnnLayout& layout;
  uint64_t seed;
  int64_t calibration_frames;
};

void FillCnnBlock(const CnnSet& set, std::vector<float>* block) {
  const CnnLayout& l = set.layout;
  const CnnShape& s = l.shape();
  block->assign(l.block_bytes() / 4, 0.0f);
  auto ends_with = [](const std::string& text, const char* tail) {
    const size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
  };
  std::vector<FillJob> jobs;
  for (const ArrayEntry& a : l.arrays()) {
    float* data = block->data() + a.offset / 4;
    const int64_t count = a.bytes / 4;
    int64_t fan_in = 0;
    double gain_squared = 2.0;  // ReLU inputs everywhere but the aux path
    if (a.role == "conv1_kernel") {
      fan_in = 7 * s.F;
    } else if (a.role == "aux_weights") {
      fan_in = kAuxWidth;
      gain_squared = 1.0;
    } else if (a.role == "conv2_kernel") {
      fan_in = 3 * s.C1;
    } else if (a.role == "conv3_kernel") {
      fan_in = 3 * s.C2;
    } else if (a.role == "up1_kernel") {
      fan_in = 3 * 4 * s.C;
    } else if (a.role == "up2_kernel") {
      fan_in = 3 * 2 * s.C;
    } else if (a.role.compare(0, 13, "stream_kernel") == 0) {
      fan_in = 3 * s.C;
    } else if (a.role == "output_kernel") {
      fan_in = 7 * s.C;  // scaled again after calibration
    }
    if (fan_in > 0) {
      jobs.push_back({FillJob::kNormal, StdDev(gain_squared, fan_in), 0, data, count});
    } else if (ends_with(a.role, ".variance")) {
      jobs.push_back({FillJob::kConstant, 1.0f, 0, data, count});  // set by calibration
    } else if (ends_with(a.role, ".mean_term")) {
      jobs.push_back({FillJob::kConstant, 0.0f, 0, data, count});  // set by calibration
    } else if (ends_with(a.role, ".scale")) {
      jobs.push_back({FillJob::kUniform, 0.8f, 1.2f, data, count});
    } else if (ends_with(a.role, ".shift")) {
      jobs.push_back({FillJob::kUniform, -0.1f, 0.1f, data, count});
    } else if (ends_with(a.role, ".bias") || a.role == "aux_bias") {
      jobs.push_back({FillJob::kUniform, -0.05f, 0.05f, data, count});
    } else {
      std::fprintf(stderr, "orvane2-make-parameters: no fill rule for %s\n", a.role.c_str());
      std::abort();
    }
  }
  RunFillJobs(set.seed, jobs);

  const int64_t n = set.calibration_frames;
  std::vector<float> input(n * s.F);
  synthetic::FillOrdinaryInput(input.data(), n, s.F, set.seed + 1);
  CnnPass pass(l, block->data(), /*calibrate=*/true);
  pass.Run(input.data(), n);
  pass.FitOutputKernel(1.25f);
}

// CNN1's output tables: output_bias, output_scale, output_offset.
std::vector<float> Cnn1OutputTables() {
  return {
      0.29093876f, 0.57422787f, -1.2985566f, -0.53827214f, -0.19109051f, 0.3982053f,
      3.018886f,   1.0204082f,  306.12244f,  12.801784f,   1.0204082f,   9.689123f,
      -1.8455892f, 0.0f,        0.0f,        2.2593493f,   0.0f,         -2.3023386f,
  };
}

// CNN2's output tables: the fixed rows exactly, the others drawn inside the
// bounds of their channel group.
std::vector<float> Cnn2OutputTables() {
  constexpr int kK = 71;
  std::vector<float> bias(kK), scale(kK), offset(kK);
  Rng rng(0xC2007);
  auto uniform = [&](float lo, float hi) {
    return std::min(hi, std::max(lo, rng.Uniform(lo, hi)));
  };
  for (int c = 0; c <= 48; ++c) {
    scale[c] = uniform(0.6221769f, 5.5886006f);
    // The range starts a quarter to a half of its width below zero.
    const float lo = std::max(0.30886355f, 0.26f * scale[c]);
    const float hi = std::min(2.164126f, 0.55f * scale[c]);
    offset[c] = -uniform(lo, hi);
    bias[c] = uniform(-0.15224004f, 0.08578406f);
  }
  for (int c = 49; c <= 59; ++c) {
    scale[c] = uniform(1.0000333f, 1.0174054f);
    offset[c] = uniform(0.000037923346f, 0.0022257476f);
    bias[c] = uniform(-0.16052f, -0.01174611f);
  }
  // Scale and offset grow together by a factor of sqrt(2) per channel up to
  // channel 66, and stay there.
  for (int c = 60; c <= 70; ++c) {
    float s = 0.2030664f, o = 0.0007907492f;
    for (int k = 66 - c; k > 0; k -= 2) {
      if (k == 1) {
        s *= 0.70710677f;
        o *= 0.70710677f;
      } else {
        s *= 0.5f;
        o *= 0.5f;
      }
    }
    scale[c] = s;
    offset[c] = o;
    bias[c] = uniform(-0.05149036f, -0.051488932f);
  }
  // Each group's bounds are taken by some channel.
  bias[2] = -0.15224004f;
  bias[3] = 0.08578406f;
  offset[8] = -0.30886355f;  // a channel of small scale
  scale[50] = 1.0174054f;
  scale[58] = 1.0000333f;
  bias[51] = -0.01174611f;
  bias[61] = -0.05149036f;
  bias[62] = -0.051488932f;
  struct Row {
    int channel;
    float bias, scale, offset;
  };
  const Row fixed[] = {
      {0, 0.083120726f, 5.5886006f, -1.4549339f},
      {1, 0.018252144f, 3.997395f, -2.164126f},
      {48, -0.0049329065f, 0.6221769f, -0.31187344f},
      {49, -0.16052f, 1.0170952f, 0.0022257476f},
      {59, -0.07369095f, 1.0000554f, 0.000037923346f},
      {60, -0.051489826f, 0.0253833f, 0.00009884365f},
      {67, -0.051489685f, 0.2030664f, 0.0007907492f},
      {68, -0.051490255f, 0.2030664f, 0.0007907492f},
      {69, -0.051489662f, 0.2030664f, 0.0007907492f},
      {70, -0.051490314f, 0.2030664f, 0.0007907492f},
  };
  for (const Row& r : fixed) {
    bias[r.channel] = r.bias;
    scale[r.channel] = r.scale;
    offset[r.channel] = r.offset;
  }
  std::vector<float> tables;
  tables.insert(tables.end(), bias.begin(), bias.end());
  tables.insert(tables.end(), scale.begin(), scale.end());
  tables.insert(tables.end(), offset.begin(), offset.end());
  return tables;
}

void CnnStats(const CnnSet& set, std::vector<float>* block, const std::vector<float>& tables,
              const std::vector<int>& channels) {
  const CnnShape& s = set.layout.shape();
  std::vector<float> input(s.N * s.F);
  synthetic::FillOrdinaryInput(input.data(), s.N, s.F, 7);
  CnnPass pass(set.layout, block->data(), /*calibrate=*/false);
  const Tensor out = pass.Run(input.data(), s.N);
  std::printf("  %s, ordinary input of %lld frames: zero ReLU outputs per stage\n", set.name,
              static_cast<long long>(s.N));
  std::string line;
  for (const StageCount& st : pass.stages()) {
    char text[64];
    std::snprintf(text, sizeof text, "%s %.0f%%", st.name.c_str(), 100.0 * st.zeros / st.total);
    line += (line.empty() ? "    " : ", ") + std::string(text);
    if (line.size() > 90) {
      std::printf("%s\n", line.c_str());
      line.clear();
    }
  }
  if (!line.empty()) std::printf("%s\n", line.c_str());
  // Logistic of each channel, exp from libm: reporting only.
  int spread = 0;
  for (int64_t c = 0; c < s.K; ++c) {
    double lo = 1, hi = 0, sum = 0, o_sum = 0, o_sum2 = 0;
    for (int64_t n = 0; n < s.N; ++n) {
      const double x = out.row(n)[c];
      const double sigma = 1.0 / (1.0 + std::exp(-(x + tables[c])));
      lo = std::min(lo, sigma);
      hi = std::max(hi, sigma);
      sum += sigma;
      o_sum += x;
      o_sum2 += x * x;
    }
    const double o_mean = o_sum / s.N, o_std = std::sqrt(o_sum2 / s.N - o_mean * o_mean);
    spread += lo < 0.2 && hi > 0.8;
    if (std::find(channels.begin(), channels.end(), c) != channels.end()) {
      std::printf(
          "    channel %2lld: conv mean %+.3f sd %.3f; logistic min %.3f mean %.3f max %.3f\n",
          static_cast<long long>(c), o_mean, o_std, lo, sum / s.N, hi);
    }
  }
  std::printf("    %d of %lld channels reach below 0.2 and above 0.8\n", spread,
              static_cast<long long>(s.K));
}

int Main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--stats") != 0)) {
    std::fprintf(stderr, "usage: orvane2-make-parameters <out-dir> [--stats]\n");
    return 2;
  }
  const bool stats = argc == 3;
  const std::filesystem::path dir = argv[1];
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    std::fprintf(stderr, "orvane2-make-parameters: cannot create %s: %s\n", dir.c_str(),
                 error.message().c_str());
    return 1;
  }

  {
    FfnnParams ffnn;
    MakeFfnn(&ffnn);
    if (!WriteFile(dir, "ffnn.bin", ffnn.block.data(), ffnn.block.size())) return 1;
    std::printf("ffnn.bin: %zu bytes, He-scaled weights\n", ffnn.block.size() * 4);
    if (stats) FfnnStats(ffnn);
  }

  const CnnSet sets[] = {{"cnn1", Cnn1Layout(), 0xC1000, 1000},
                         {"cnn2", Cnn2Layout(), 0xC2000, 800}};
  const std::vector<float> tables[] = {Cnn1OutputTables(), Cnn2OutputTables()};
  for (int i = 0; i < 2; ++i) {
    const CnnSet& set = sets[i];
    std::vector<float> block;
    FillCnnBlock(set, &block);
    const std::string name = std::string(set.name) + ".bin";
    if (!WriteFile(dir, name.c_str(), block.data(), block.size())) return 1;
    std::printf("%s: %zu bytes, batch normalisation calibrated on %lld ordinary frames\n",
                name.c_str(), block.size() * 4, static_cast<long long>(set.calibration_frames));
    const std::string tables_name = std::string(set.name) + "_output.bin";
    if (!WriteFile(dir, tables_name.c_str(), tables[i].data(), tables[i].size())) return 1;
    std::printf("%s: %zu bytes, output bias, scale and offset\n", tables_name.c_str(),
                tables[i].size() * 4);
    if (stats) {
      CnnStats(set, &block, tables[i],
               i == 0 ? std::vector<int>{0, 1, 2, 3, 4, 5}
                      : std::vector<int>{0, 1, 20, 48, 49, 55, 59, 60, 64, 68, 70});
    }
  }
  return 0;
}

}  // namespace
}  // namespace orvane2

int main(int argc, char** argv) { return orvane2::Main(argc, argv); }
