#pragma once
// The three compiled networks as classes of the ahead-of-time frame.

#include <cstddef>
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

// Fills a static description the way every compiled network here has it:
// one argument, no variables, no names, program shape or profile counters.
inline XlaCompiledCpuFunction::StaticData MakeStaticData(
    XlaCompiledCpuFunction::RawFunction body, const xla::cpu_function_runtime::BufferInfo* infos,
    size_t num_buffers, const int32_t* arg_index_table, size_t result_index) {
  using F = XlaCompiledCpuFunction;
  F::StaticData data;
  F::set_static_data_raw_function(&data, body);
  F::set_static_data_buffer_infos(&data, infos);
  F::set_static_data_num_buffers(&data, num_buffers);
  F::set_static_data_arg_index_table(&data, arg_index_table);
  F::set_static_data_num_args(&data, 1);
  F::set_static_data_num_variables(&data, 0);
  F::set_static_data_result_index(&data, result_index);
  F::set_static_data_arg_names(&data, nullptr);
  F::set_static_data_variable_names(&data, nullptr);
  F::set_static_data_result_names(&data, nullptr);
  F::set_static_data_program_shape(&data, nullptr);
  F::set_static_data_hlo_profile_printer_data(&data, nullptr);
  F::set_static_data_profile_counters_size(&data, 0);
  return data;
}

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

enum class CnnId { kCnn1, kCnn2 };

// The frame both convolutional networks share: 137 buffers, the result
// tuple and the activation arena last. They differ in where their argument
// and output lie; their buffer tables and bodies, and the members below, are
// defined (and the two classes instantiated) in cnn_models.cc.
template <CnnId kId, int kArg, int kOutput>
class CompiledCnn : public XlaCompiledCpuFunction {
 public:
  static constexpr int kNumBuffers = 137;
  static constexpr int kArgBuffer = kArg;
  static constexpr int kOutputBuffer = kOutput;
  static constexpr int kResultBuffer = 135;
  static constexpr int kArenaBuffer = 136;

  // Built once on first use, in static storage, like the FFNN's.
  static const XlaCompiledCpuFunction::StaticData& StaticData();
  static const xla::cpu_function_runtime::BufferInfo* BufferInfoTable();

  CompiledCnn()
      : XlaCompiledCpuFunction(StaticData(),
                               AllocMode::ARGS_VARIABLES_RESULTS_PROFILES_AND_TEMPS) {}

 private:
  static XlaCompiledCpuFunction::StaticData BuildStaticData();
};

class VQ_CNN1_vq_Hb3RmxWaT0dLpcUe20220928032201 : public CompiledCnn<CnnId::kCnn1, 2, 133> {};
class VQ_CNN2_vq_Hb3RmxWaT0dLpcUe20220928032201 : public CompiledCnn<CnnId::kCnn2, 5, 134> {};

using FfnnModel = VQ_FFNN_vq_Hb3RmxWaT0dLpcUe20220928032201;
using Cnn1Model = VQ_CNN1_vq_Hb3RmxWaT0dLpcUe20220928032201;
using Cnn2Model = VQ_CNN2_vq_Hb3RmxWaT0dLpcUe20220928032201;

}  // namespace orvane2
