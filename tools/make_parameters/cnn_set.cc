/*
 * Builds a convolutional network's parameter block in two phases: each array is filled by a rule
 * chosen from its role, then a calibrating CnnPass over a synthetic ordinary input overwrites
 * every BN variance and mean term and refits the output kernel. CnnStats reruns a non-calibrating
 * pass on the finished block and prints the share of zero ReLU outputs per stage and the spread of
 * each output channel's logistic.
 */
#include "tools/make_parameters/cnn_set.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/synthetic.h"
#include "tools/make_parameters/calibration.h"
#include "tools/make_parameters/fills.h"

namespace orvane2 {
namespace make_parameters {

void FillCnnBlock(const CnnSet& set, std::vector<float>* block) {
  const CnnLayout& l = set.layout;
  const CnnShape& s = l.shape();
  // Offsets and sizes are in bytes, hence the division by 4.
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
    // Kernel roles are tested before the suffix rules; the standard deviation is sqrt(gain_squared
    // / fan_in), e.g. gain² 2 and fan-in 3·128 give about 0.072.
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
      // A role matching no rule stops the tool, so no array is silently left at zero.
      std::fprintf(stderr, "orvane2-make-parameters: no fill rule for %s\n", a.role.c_str());
      std::abort();
    }
  }
  // All fills finish before the calibration pass, which reads the filled kernels, scales and
  // shifts.
  RunFillJobs(set.seed, jobs);

  const int64_t n = set.calibration_frames;
  std::vector<float> input(n * s.F);
  synthetic::FillOrdinaryInput(input.data(), n, s.F, set.seed + 1);
  CnnPass pass(l, block->data(), /*calibrate=*/true);
  // Run's output is discarded: what matters is the BN values it writes into block in computation
  // order and the activation FitOutputKernel needs.
  pass.Run(input.data(), n);
  // Each output channel ends with mean 0 and standard deviation 1.25 on this calibration input.
  pass.FitOutputKernel(1.25f);
}


void CnnStats(const CnnSet& set, std::vector<float>* block, const std::vector<float>& tables,
              const std::vector<int>& channels) {
  const CnnShape& s = set.layout.shape();
  std::vector<float> input(s.N * s.F);
  // A fixed seed and calibration off, so the block is only read and the figures repeat between
  // runs.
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
    // Stage entries join into lines that are printed once they pass 90 characters.
    if (line.size() > 90) {
      std::printf("%s\n", line.c_str());
      line.clear();
    }
  }
  if (!line.empty()) std::printf("%s\n", line.c_str());
  // Logistic of each channel, exp from libm: reporting only.
  int spread = 0;
  for (int64_t c = 0; c < s.K; ++c) {
    // lo starts at 1 and hi at 0, the ends of the logistic's range, so the first frame sets both.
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
    // Population standard deviation from running sums, E[x²] − mean².
    const double o_mean = o_sum / s.N, o_std = std::sqrt(o_sum2 / s.N - o_mean * o_mean);
    // A channel counts as spread when some frame falls below 0.2 and some frame rises above 0.8.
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

}  // namespace make_parameters
}  // namespace orvane2
