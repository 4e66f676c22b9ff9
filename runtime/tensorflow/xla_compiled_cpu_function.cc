/*
 * The constructor copies a compiled class's static description into the object and allocates a
 * pointer table, one contiguous block holding every buffer, and profile counters only when
 * profiler data is set; the destructor frees all three. Run hands the body the result slot, the
 * run options and the whole table. While the body runs, the run options point at a local failure
 * flag, and Run reports any failure through error_msg.
 */
#include "runtime/tensorflow/xla_compiled_cpu_function.h"

#include <memory>

namespace tensorflow {

XlaCompiledCpuFunction::XlaCompiledCpuFunction(const StaticData& static_data, AllocMode alloc_mode)
    : raw_function_(static_data.raw_function_),
      result_index_(static_data.result_index_),
      buffer_table_(new void*[static_data.num_buffers_]),
      buffer_infos_(static_data.buffer_infos_),
      num_buffers_(static_data.num_buffers_),
      arg_index_table_(static_data.arg_index_table_),
      num_args_(static_cast<int32_t>(static_data.num_args_)),
      num_variables_(static_cast<int32_t>(static_data.num_variables_)),
      arg_names_(static_data.arg_names_),
      variable_names_(static_data.variable_names_),
      result_names_(static_data.result_names_),
      program_shape_(static_data.program_shape_),
      hlo_profile_printer_data_(static_data.hlo_profile_printer_data_) {
  // Neither the table nor the block may outlive an allocation that fails
  // after them.
  std::unique_ptr<void*[]> table_guard(buffer_table_);
  // Entry parameters get space in the block only in the mode where the object owns its arguments;
  // otherwise the caller fills those slots through set_arg_data.
  const bool allocate_entry_params =
      alloc_mode == AllocMode::ARGS_VARIABLES_RESULTS_PROFILES_AND_TEMPS;
  alloc_buffer_table_ = xla::cpu_function_runtime::MallocContiguousBuffers(
      buffer_infos_, num_buffers_, allocate_entry_params, buffer_table_);
  struct FreeBlock {
    void operator()(void* block) const { xla::cpu_function_runtime::FreeContiguous(block); }
  };
  // Declared after table_guard, so if the counter allocation throws, the block is freed before the
  // table.
  std::unique_ptr<void, FreeBlock> block_guard(alloc_buffer_table_);
  if (hlo_profile_printer_data_ != nullptr) {
    // The trailing () zero-initializes the counters.
    profile_counters_ = new int64_t[static_data.profile_counters_size_]();
  }
  // Every allocation has succeeded, so ownership passes to the destructor.
  block_guard.release();
  table_guard.release();
}

XlaCompiledCpuFunction::~XlaCompiledCpuFunction() {
  xla::cpu_function_runtime::FreeContiguous(alloc_buffer_table_);
  delete[] buffer_table_;
  delete[] profile_counters_;
}

bool XlaCompiledCpuFunction::Run() {
  XlaCustomCallStatus status;
  bool kernel_failed = false;
  run_options_.set_failure_record(&kernel_failed);
  // args is null because the body reads its argument through the buffer table, as FFNNBody does
  // with buffers[kArgBuffer].
  raw_function_(buffer_table_[result_index_], &run_options_, nullptr, buffer_table_, &status,
                profile_counters_);
  // Cleared so the run options never keep a pointer to this stack flag after Run returns.
  run_options_.set_failure_record(nullptr);
  // Checked before the status message, so a failed matrix product wins when both are set.
  if (kernel_failed) {
    error_msg_ = "a matrix product could not be computed";
    return false;
  }
  if (status.message) {
    error_msg_ = *status.message;
    return false;
  }
  return true;
}

}  // namespace tensorflow
