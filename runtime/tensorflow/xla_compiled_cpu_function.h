/*
 * A compiled class fills a StaticData once through the static setters and passes it to this
 * constructor, which copies every field into the object. A caller then optionally sets argument
 * pointers and a thread pool, calls Run, and reads results through the result slot. The static
 * readers expose a description without building an object.
 */
#pragma once
// Base class of the ahead-of-time compiled networks: builds the buffer table
// from a static description, holds the run options and calls the body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/xla/cpu_function_runtime.h"
#include "runtime/xla/executable_run_options.h"

// Failure record a body may fill; none of ours ever does.
struct XlaCustomCallStatus {
  // Run treats any engaged message as a failure and copies it into error_msg.
  std::optional<std::string> message;
};

namespace tensorflow {

class XlaCompiledCpuFunction {
 public:
  using RawFunction = void (*)(void* result, const xla::ExecutableRunOptions* run_options,
                               const void** args, void** temps, XlaCustomCallStatus* status,
                               int64_t* profile_counters);

  // What a compiled class says about itself; filled once by the class and
  // never changed afterwards.
  class StaticData {
   public:
    StaticData() = default;

   private:
    friend class XlaCompiledCpuFunction;

    RawFunction raw_function_ = nullptr;
    const xla::cpu_function_runtime::BufferInfo* buffer_infos_ = nullptr;
    size_t num_buffers_ = 0;
    // Maps argument index to buffer index; arg_data and set_arg_data index it directly, so the
    // index must be below num_args.
    const int32_t* arg_index_table_ = nullptr;
    int64_t num_args_ = 0;
    int64_t num_variables_ = 0;
    // The buffer whose memory holds the pointer to the result tuple; FFNNBody stores its output
    // buffer's address there, and results() reads that memory as a void* array.
    size_t result_index_ = 0;
    const char** arg_names_ = nullptr;
    const char** variable_names_ = nullptr;
    const char** result_names_ = nullptr;
    const void* program_shape_ = nullptr;
    // A non-null value is the only thing that makes the constructor allocate profile counters,
    // sized by profile_counters_size_.
    const void* hlo_profile_printer_data_ = nullptr;
    int64_t profile_counters_size_ = 0;
  };

  // The constructor turns this into the allocate_entry_params flag of MallocContiguousBuffers.
  enum class AllocMode {
    // The object allocates its arguments as well as its temporaries.
    ARGS_VARIABLES_RESULTS_PROFILES_AND_TEMPS = 0,
    // The caller provides the argument buffers.
    RESULTS_PROFILES_AND_TEMPS_ONLY = 1,
  };

  explicit XlaCompiledCpuFunction(
      const StaticData& static_data,
      AllocMode alloc_mode = AllocMode::ARGS_VARIABLES_RESULTS_PROFILES_AND_TEMPS);
  virtual ~XlaCompiledCpuFunction();

  // The object owns its table and block and frees them in the destructor, so a copy would free
  // them twice.
  XlaCompiledCpuFunction(const XlaCompiledCpuFunction&) = delete;
  XlaCompiledCpuFunction& operator=(const XlaCompiledCpuFunction&) = delete;

  // Runs the body once; true unless the body reported a failure.
  bool Run();
  // Set only by a failing Run; a later successful Run leaves the old message in place.
  const std::string& error_msg() const { return error_msg_; }

  // Stored in the run options, which Run passes to the body on every call.
  void set_thread_pool(const Eigen::ThreadPoolDevice* pool) {
    run_options_.set_intra_op_thread_pool(pool);
  }
  xla::ExecutableRunOptions& run_options() { return run_options_; }
  const xla::ExecutableRunOptions& run_options() const { return run_options_; }

  void** args() { return buffer_table_; }
  void* arg_data(size_t index) { return buffer_table_[arg_index_table_[index]]; }
  // `data` must be 16-byte aligned: the bodies load it with aligned accesses.
  void set_arg_data(size_t index, const void* data) {
    // Only the table slot changes; the block still holds the space it reserved and frees it in the
    // destructor.
    buffer_table_[arg_index_table_[index]] = const_cast<void*>(data);
  }

  // Meaningful only after a Run, since the body writes the result slot.
  void** results() { return static_cast<void**>(buffer_table_[result_index_]); }
  void* result_data(size_t index) { return results()[index]; }

  size_t num_args() const { return static_cast<size_t>(num_args_); }
  size_t num_buffers() const { return num_buffers_; }
  size_t result_index() const { return result_index_; }
  void** buffer_table() { return buffer_table_; }
  void* buffer_block() { return alloc_buffer_table_; }
  const xla::cpu_function_runtime::BufferInfo* buffer_infos() const { return buffer_infos_; }
  const int32_t* arg_index_table() const { return arg_index_table_; }

  // Filling a description, for the compiled classes' BuildStaticData.
  static void set_static_data_raw_function(StaticData* s, RawFunction f) { s->raw_function_ = f; }
  static void set_static_data_buffer_infos(StaticData* s,
                                           const xla::cpu_function_runtime::BufferInfo* infos) {
    s->buffer_infos_ = infos;
  }
  static void set_static_data_num_buffers(StaticData* s, size_t n) { s->num_buffers_ = n; }
  static void set_static_data_arg_index_table(StaticData* s, const int32_t* table) {
    s->arg_index_table_ = table;
  }
  static void set_static_data_num_args(StaticData* s, int64_t n) { s->num_args_ = n; }
  static void set_static_data_num_variables(StaticData* s, int64_t n) { s->num_variables_ = n; }
  static void set_static_data_result_index(StaticData* s, size_t index) {
    s->result_index_ = index;
  }
  static void set_static_data_arg_names(StaticData* s, const char** names) {
    s->arg_names_ = names;
  }
  static void set_static_data_variable_names(StaticData* s, const char** names) {
    s->variable_names_ = names;
  }
  static void set_static_data_result_names(StaticData* s, const char** names) {
    s->result_names_ = names;
  }
  static void set_static_data_program_shape(StaticData* s, const void* shape) {
    s->program_shape_ = shape;
  }
  static void set_static_data_hlo_profile_printer_data(StaticData* s, const void* data) {
    s->hlo_profile_printer_data_ = data;
  }
  static void set_static_data_profile_counters_size(StaticData* s, int64_t n) {
    s->profile_counters_size_ = n;
  }

  // Reading a description back, for tests and tools.
  static RawFunction raw_function(const StaticData& s) { return s.raw_function_; }
  static const xla::cpu_function_runtime::BufferInfo* buffer_infos(const StaticData& s) {
    return s.buffer_infos_;
  }
  static size_t num_buffers(const StaticData& s) { return s.num_buffers_; }
  static const int32_t* arg_index_table(const StaticData& s) { return s.arg_index_table_; }
  static int64_t num_args(const StaticData& s) { return s.num_args_; }
  static int64_t num_variables(const StaticData& s) { return s.num_variables_; }
  static size_t result_index(const StaticData& s) { return s.result_index_; }

 private:
  const RawFunction raw_function_;
  const size_t result_index_;
  // Owned; freed with delete[] in the destructor.
  void** const buffer_table_;
  const xla::cpu_function_runtime::BufferInfo* const buffer_infos_;
  const size_t num_buffers_;
  const int32_t* const arg_index_table_;
  const int32_t num_args_;
  const int32_t num_variables_;
  // The contiguous block from MallocContiguousBuffers, freed with FreeContiguous.
  void* alloc_buffer_table_ = nullptr;
  // Stays null unless the description carries profiler data.
  int64_t* profile_counters_ = nullptr;
  // One set per object; Run points its failure record at a local flag only while the body runs.
  xla::ExecutableRunOptions run_options_;
  const char** arg_names_ = nullptr;
  const char** variable_names_ = nullptr;
  const char** result_names_ = nullptr;
  const void* program_shape_ = nullptr;
  const void* hlo_profile_printer_data_ = nullptr;
  std::string error_msg_;
};

}  // namespace tensorflow
