#include "tools/make_parameters/output_tables.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/synthetic.h"

namespace orvane2 {
namespace make_parameters {
namespace {

using synthetic::Rng;

// A fixed value of the voice: float `channel` of table `table` (0 bias,
// 1 scale, 2 offset) of `file`, as bits.
struct FixedValue {
  const char* file;
  int table;
  int channel;
  uint32_t bits;
};

// Written by the build from data/fixed_output_values.txt, the list the
// parameter-set check and the tests read too.
constexpr FixedValue kFixedValues[] = {
#include "fixed_output_values.inc"
};

// Sets the fixed values of `file` in its tables of `channels` floats each.
void SetFixedValues(const char* file, int channels, std::vector<float>* tables) {
  for (const FixedValue& v : kFixedValues) {
    if (std::strcmp(v.file, file) != 0) continue;
    if (v.table < 0 || v.table > 2 || v.channel < 0 || v.channel >= channels) {
      std::fprintf(stderr, "orvane2-make-parameters: %s has no table %d channel %d\n", file,
                   v.table, v.channel);
      std::abort();
    }
    float value;
    std::memcpy(&value, &v.bits, sizeof value);
    (*tables)[v.table * channels + v.channel] = value;
  }
}

}  // namespace

std::vector<float> Cnn1OutputTables() {
  // Every float is listed; the channels without an offset hold 0.
  std::vector<float> tables(3 * 6, 0.0f);
  SetFixedValues("cnn1_output.bin", 6, &tables);
  return tables;
}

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
  std::vector<float> tables(3 * kK);
  std::copy(bias.begin(), bias.end(), tables.begin());
  std::copy(scale.begin(), scale.end(), tables.begin() + kK);
  std::copy(offset.begin(), offset.end(), tables.begin() + 2 * kK);
  SetFixedValues("cnn2_output.bin", kK, &tables);
  return tables;
}

}  // namespace make_parameters
}  // namespace orvane2
