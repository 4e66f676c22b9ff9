/*
 * Builds the four-layer FFNN's weights and biases in one contiguous block and reports how signals
 * pass through it. MakeFfnn lays out the block and points w and b at their slices before filling
 * them. FfnnStats follows those pointers to push ordinary input through every layer with bias and
 * ReLU, printing each layer's activity.
 */
#include "tools/make_parameters/ffnn_set.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "support/synthetic.h"
#include "tools/make_parameters/fills.h"
#include "tools/make_parameters/parallel.h"

namespace orvane2 {
namespace make_parameters {

void MakeFfnn(FfnnParams* p) {
  // Sizes in storage order, so stored[0..3] hold W2, W3, W4, W1 and are remapped to layer order
  // below.
  const int64_t w_sizes[4] = {kFfnnHidden * kFfnnHidden, kFfnnHidden * kFfnnHidden,
                              kFfnnHidden * kFfnnOut, kFfnnIn * kFfnnHidden};  // W2 W3 W4 W1
  // Three 2048-wide biases plus one kFfnnOut-wide, laid out after the weights in layer order.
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
    // He scaling by each layer's input width: W1's sd is sqrt(2/615) ≈ 0.057, W2's sqrt(2/2048) ≈
    // 0.031.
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
    // Threads split output columns; y starts at zero and each thread accumulates only its own
    // columns.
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
    // ReLU outputs become the next input; each layer's cols equals the next layer's rows, so
    // widths match.
    x.swap(y);
  }
}

}  // namespace make_parameters
}  // namespace orvane2
