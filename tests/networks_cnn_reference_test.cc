// CNN1 and CNN2, whole runs of the compiled models, against the
// double-precision reference computed from the parameter files (not from
// the embedded copy the bodies read).

#define EIGEN_USE_THREADS
#include "tests/networks_cnn_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <unsupported/Eigen/CXX11/Tensor>

#include "runtime/xla/instance_runtime.h"
#include <vector>

#include "networks/cnn_layout.h"
#include "networks/compiled_models.h"
#include "support/synthetic.h"
#include "tests/test_support.h"

namespace orvane2 {
namespace {

using Floats = std::vector<float, Eigen::aligned_allocator<float>>;

struct NetworkCase {
  const char* name;
  const char* block_file;
  const char* tables_file;
  const CnnLayout& (*layout)();
  XlaCompiledCpuFunction* (*make)();
  bool cnn1;
};

const NetworkCase kCases[] = {
    {"CNN1", ORVANE2_PARAM_DIR "/cnn1.bin", ORVANE2_PARAM_DIR "/cnn1_output.bin", &Cnn1Layout,
     [] { return static_cast<XlaCompiledCpuFunction*>(new Cnn1Model); }, true},
    {"CNN2", ORVANE2_PARAM_DIR "/cnn2.bin", ORVANE2_PARAM_DIR "/cnn2_output.bin", &Cnn2Layout,
     [] { return static_cast<XlaCompiledCpuFunction*>(new Cnn2Model); }, false},
};

void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.name; }

class CnnReferenceTest : public ::testing::TestWithParam<NetworkCase> {};

TEST_P(CnnReferenceTest, OutputMatchesDoublePrecisionReference) {
  const NetworkCase& net = GetParam();
  const CnnLayout& layout = net.layout();
  const CnnShape& s = layout.shape();
  const std::vector<float> block = testing::ReadFloatFile(net.block_file);
  const std::vector<float> tables = testing::ReadFloatFile(net.tables_file);
  ASSERT_EQ(int64_t(block.size()) * 4, layout.block_bytes());
  ASSERT_EQ(int64_t(tables.size()), 3 * s.K);

  Floats input(s.N * s.F);
  synthetic::FillOrdinaryInput(input.data(), s.N, s.F, 17);

  xla::cpu::RuntimeThreadPool<> pool(2);
  Eigen::ThreadPoolDevice device(&pool, 2);
  std::unique_ptr<XlaCompiledCpuFunction> model(net.make());
  model->set_thread_pool(&device);
  model->set_arg_data(0, input.data());
  ASSERT_TRUE(model->Run());
  const auto* out = static_cast<const float*>(model->result_data(0));

  const std::vector<double> want =
      testing::CnnReferenceForward({&layout, block.data(), tables.data(), net.cnn1}, input.data());

  // Tolerance, relative to each channel's output scale. The body computes
  // in float32 (u = 2^-24 ~ 6e-8) what the reference computes in double.
  // The output passes through 24 convolutions in sequence (conv1 to conv3,
  // a hidden and a cross convolution per layer, up1, up2, the output
  // convolution), each a float sum of at most 7 x 1036 = 7252 products.
  // Rounding errors of random sign grow like sqrt(n) u, at most ~85u = 5e-6
  // of the sum's scale, and the calibrated BNs keep every activation near
  // unit scale, so each stage adds ~5e-6 relative error and 24 of them,
  // again summing with random signs, ~sqrt(24) x 5e-6 = 2.5e-5 of the
  // output-convolution result's unit scale. The logistic's slope is at most
  // 1/4, giving ~6e-6 in sigma; the logistic approximation (~2e-7), the
  // RSQRTPS/RCPPS Newton steps (a few u) and the range mapping's three
  // roundings add less than 1e-6. We allow 3e-5, five times that estimate,
  // for other processors' estimate instructions and matrix kernels; the
  // measured worst case is ~3.5e-6 (CNN1 and CNN2), and a real fault (a
  // wrong slice, tap, coefficient or bias) moves outputs by 1e-2 or more.
  constexpr double kTolerance = 3e-5;
  const float* scale = tables.data() + s.K;
  const float* offset = tables.data() + 2 * s.K;
  int64_t mid_range = 0;
  for (int64_t n = 0; n < s.N; ++n) {
    for (int64_t c = 0; c < s.K; ++c) {
      const int64_t i = n * s.K + c;
      ASSERT_LE(std::fabs(out[i] - want[i]), kTolerance * scale[c])
          << "frame " << n << " channel " << c << ": " << out[i] << " want " << want[i];
      const double feature = net.cnn1 && c == 0 ? input[n * s.F] : 0.0;
      const double sigma = (want[i] - feature - offset[c]) / scale[c] + 0.01;
      mid_range += sigma > 0.05 && sigma < 0.95;
    }
  }
  // The comparison means something only where the logistic is not flat.
  EXPECT_GT(mid_range, s.N * s.K / 2) << "outputs saturate: the comparison is too weak";
}

INSTANTIATE_TEST_SUITE_P(Cnn, CnnReferenceTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane2
