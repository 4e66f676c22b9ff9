#pragma once
// The three compiled networks as classes of the ahead-of-time frame.

#include <cstdint>

#include "runtime/tensorflow/xla_compiled_cpu_function.h"

namespace orvane2 {

using tensorflow::XlaCompiledCpuFunction;

// Bodies: the entry functions of the static descriptions.
void FFNNBody(void* result, const xla::ExecutableRunOptions* run_options, const void** args,
              void** buffers, XlaCustomCallStatus* status, int64_t* profile_counters);
void CNN1Body(void* result, const xla::ExecutableRunOptions* run_options, const void** args,
              void** buffers, XlaCustomCallStatus* status, int64_t* profile_counters);
void CNN2Body(void* result, const xla::ExecutableRunOptions* run_options, const void** args,
              void** buffers, XlaCustomCallStatus* status, int64_t* profile_counters);

class VQ_FFNN_vq_Hb3RmxWaT0dLpcUe20220928032201 : public XlaCompiledCpuFunction {
 public:
  static constexpr int kNumBuffers = 8;
  static constexpr int kArgBuffer = 5;
  static constexpr int kOutputBuffer = 4;
  static constexpr int kResultBuffer = 6;

  // Built once on first use, in static storage: it lives exactly as long as
  // the library, so unloading the library leaves nothing behind.
  static const XlaCompiledCpuFunction::StaticData& StaticData();

  VQ_FFNN_vq_Hb3RmxWaT0dLpcUe20220928032201()
      : XlaCompiledCpuFunction(StaticData(),
                               AllocMode::ARGS_VARIABLES_RESULTS_PROFILES_AND_TEMPS) {}

 private:
  static XlaCompiledCpuFunction::StaticData BuildStaticData();
};

class VQ_CNN1_vq_Hb3RmxWaT0dLpcUe20220928032201 : public XlaCompiledCpuFunction {
 public:
  static constexpr int kNumBuffers = 137;
  static constexpr int kArgBuffer = 2;
  static constexpr int kOutputBuffer = 133;
  static constexpr int kResultBuffer = 135;
  static constexpr int kArenaBuffer = 136;

  static const XlaCompiledCpuFunction::StaticData& StaticData();
  static const xla::cpu_function_runtime::BufferInfo* BufferInfoTable();

  VQ_CNN1_vq_Hb3RmxWaT0dLpcUe20220928032201()
      : XlaCompiledCpuFunction(StaticData(),
                               AllocMode::ARGS_VARIABLES_RESULTS_PROFILES_AND_TEMPS) {}

 private:
  static XlaCompiledCpuFunction::StaticData BuildStaticData();
};

class VQ_CNN2_vq_Hb3RmxWaT0dLpcUe20220928032201 : public XlaCompiledCpuFunction {
 public:
  static constexpr int kNumBuffers = 137;
  static constexpr int kArgBuffer = 5;
  static constexpr int kOutputBuffer = 134;
  static constexpr int kResultBuffer = 135;
  static constexpr int kArenaBuffer = 136;

  static const XlaCompiledCpuFunction::StaticData& StaticData();
  static const xla::cpu_function_runtime::BufferInfo* BufferInfoTable();

  VQ_CNN2_vq_Hb3RmxWaT0dLpcUe20220928032201()
      : XlaCompiledCpuFunction(StaticData(),
                               AllocMode::ARGS_VARIABLES_RESULTS_PROFILES_AND_TEMPS) {}

 private:
  static XlaCompiledCpuFunction::StaticData BuildStaticData();
};

using FfnnModel = VQ_FFNN_vq_Hb3RmxWaT0dLpcUe20220928032201;
using Cnn1Model = VQ_CNN1_vq_Hb3RmxWaT0dLpcUe20220928032201;
using Cnn2Model = VQ_CNN2_vq_Hb3RmxWaT0dLpcUe20220928032201;

}  // namespace orvane2
