// The compiled-function frame gives back what it took when its construction
// fails part way: a buffer block allocated before a later allocation that
// throws must not be kept.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>

#include "runtime/tensorflow/xla_compiled_cpu_function.h"
#include "runtime/xla/cpu_function_runtime.h"
#include "tests/test_support.h"

namespace {

using tensorflow::XlaCompiledCpuFunction;
using xla::cpu_function_runtime::BufferInfo;

constexpr uint64_t kBlockBytes = 1 << 20;

class Profiled : public XlaCompiledCpuFunction {
 public:
  // One temporary of kBlockBytes and `counters` profile counters.
  static StaticData Data(int64_t counters) {
    static const BufferInfo kInfos[1] = {BufferInfo::MakeTempBuffer(kBlockBytes)};
    static const int marker = 0;
    StaticData data;
    set_static_data_buffer_infos(&data, kInfos);
    set_static_data_num_buffers(&data, 1);
    set_static_data_hlo_profile_printer_data(&data, &marker);
    set_static_data_profile_counters_size(&data, counters);
    return data;
  }
  explicit Profiled(const StaticData& data) : XlaCompiledCpuFunction(data) {}
};

TEST(CompiledFunction, ProfileCountersThatCannotBeHadLeaveNothingBehind) {
  {
    Profiled fine(Profiled::Data(4));
    ASSERT_NE(fine.buffer_block(), nullptr);
  }
  // (Under AddressSanitizer the heap is the sanitizer's and this count does
  // not move; its leak check at exit judges there.)
  const XlaCompiledCpuFunction::StaticData data =
      Profiled::Data(std::numeric_limits<int64_t>::max() / 4);
  const int64_t before = orvane2::testing::HeapBytesInUse();
  EXPECT_THROW(Profiled failing(data), std::bad_alloc);
  // Small blocks freed into glibc's per-thread cache still count as in use
  // (112 bytes here: the buffer table and the exception); the block the
  // frame must not keep is a megabyte.
  EXPECT_LT(orvane2::testing::HeapBytesInUse() - before, static_cast<int64_t>(kBlockBytes / 16))
      << "bytes kept by a construction that failed";
}

}  // namespace
