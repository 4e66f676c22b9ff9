// FFNN: four fully connected layers, 615 -> 2048 -> 2048 -> 2048 -> 1024,
// each a runtime matrix product followed by a fused bias-and-ReLU pass.

#include <cstdint>

#include "networks/compiled_models.h"
#include "networks/elementwise.h"
#include "networks/parameters.h"
#include "runtime/xla/cpu_function_runtime.h"
#include "runtime/xla/runtime_matmul.h"

namespace orvane2 {
namespace {

using xla::cpu_function_runtime::BufferInfo;

constexpr int64_t kFrames = 50;
constexpr int64_t kInputs = 615;
constexpr int64_t kHidden = 2048;
constexpr int64_t kOutputs = 1024;

// Where each parameter lies in the FFNN block, in floats. The four weight
// matrices come first (W2, W3, W4, W1, the order of the constant entries of
// the buffer table), then the biases.
struct FfnnArray {
  int64_t offset;
  int64_t floats;
};
constexpr FfnnArray kW2{0, kHidden* kHidden};
constexpr FfnnArray kW3{kW2.offset + kW2.floats, kHidden* kHidden};
constexpr FfnnArray kW4{kW3.offset + kW3.floats, kHidden* kOutputs};
constexpr FfnnArray kW1{kW4.offset + kW4.floats, kInputs* kHidden};
constexpr FfnnArray kB1{kW1.offset + kW1.floats, kHidden};
constexpr FfnnArray kB2{kB1.offset + kB1.floats, kHidden};
constexpr FfnnArray kB3{kB2.offset + kB2.floats, kHidden};
constexpr FfnnArray kB4{kB3.offset + kB3.floats, kOutputs};
static_assert(kW1.offset * 4 == 41943040 && kB1.offset * 4 == 46981120 &&
                  kB4.offset * 4 == 47005696,
              "FFNN block arrangement");
static_assert((kB4.offset + kB4.floats) * 4 == kFfnnBlockBytes, "FFNN block size");

// Buffer 7 holds the product area A followed by the activation area B.
constexpr int64_t kAreaFloats = kFrames * kHidden;

constexpr int kInputBuffer = FfnnModel::kArgBuffer;
constexpr int kOutputBuffer = FfnnModel::kOutputBuffer;
constexpr int kResultBuffer = FfnnModel::kResultBuffer;
constexpr int kAreasBuffer = 7;

// One layer: A = in x W (frames x units), then out = relu(A + bias).
void Layer(const xla::ExecutableRunOptions* run_options, const float* block, FfnnArray weights,
           FfnnArray bias, const float* in, int64_t in_width, float* area, float* out) {
  const int64_t units = bias.floats;
  __xla_cpu_runtime_EigenMatMulF32(run_options, area, const_cast<float*>(block + weights.offset),
                                   const_cast<float*>(in), units, kFrames, in_width, 0, 0);
  kernels::BiasRelu(area, block + bias.offset, out, kFrames, units);
}

}  // namespace

void FFNNBody(void* result, const xla::ExecutableRunOptions* run_options, const void** args,
              void** buffers, XlaCustomCallStatus* status, int64_t* profile_counters) {
  const float* block = orvane2_ffnn_block;
  const float* x = static_cast<const float*>(buffers[kInputBuffer]);
  float* area_a = static_cast<float*>(buffers[kAreasBuffer]);
  float* area_b = area_a + kAreaFloats;
  float* y = static_cast<float*>(buffers[kOutputBuffer]);

  Layer(run_options, block, kW1, kB1, x, kInputs, area_a, area_b);
  Layer(run_options, block, kW2, kB2, area_b, kHidden, area_a, area_b);
  Layer(run_options, block, kW3, kB3, area_b, kHidden, area_a, area_b);
  Layer(run_options, block, kW4, kB4, area_b, kHidden, area_a, y);

  *static_cast<void**>(buffers[kResultBuffer]) = buffers[kOutputBuffer];
}

XlaCompiledCpuFunction::StaticData FfnnModel::BuildStaticData() {
  static const BufferInfo kBufferInfos[kNumBuffers] = {
      BufferInfo::MakeConstant(kW2.floats * 4),
      BufferInfo::MakeConstant(kW3.floats * 4),
      BufferInfo::MakeConstant(kW4.floats * 4),
      BufferInfo::MakeConstant(kW1.floats * 4),
      BufferInfo::MakeTempBuffer(kFrames * kOutputs * 4),
      BufferInfo::MakeEntryParameter(kFrames * kInputs * 4, 0),
      BufferInfo::MakeTempBuffer(sizeof(void*)),
      BufferInfo::MakeTempBuffer(2 * kAreaFloats * 4),
  };
  static const int32_t kArgIndexTable[] = {kArgBuffer};

  return MakeStaticData(FFNNBody, kBufferInfos, kNumBuffers, kArgIndexTable, kResultBuffer);
}

const XlaCompiledCpuFunction::StaticData& FfnnModel::StaticData() {
  // Function-local statics: built once, thread-safe, retried after a throw.
  static const XlaCompiledCpuFunction::StaticData data = BuildStaticData();
  return data;
}

}  // namespace orvane2
