/*
 * Builds an instance's scratch sets and tile runner, and finds the runtime behind a pool device.
 */
#include "runtime/xla/instance_runtime.h"

#include "runtime/xla/gemm_kernel.h"
#include "runtime/xla/tile_plan.h"

namespace xla {
namespace cpu {

// scratch is declared before runner, so it already exists when runner takes its address.
InstanceRuntime::InstanceRuntime(int threads)
    : scratch(ScratchSetsFor(threads), ScratchFloatsFor(ProcessKernels())), runner(&scratch) {
  PrepareKernel();
}

RuntimeHost::~RuntimeHost() = default;

InstanceRuntime* RuntimeOf(const Eigen::ThreadPoolDevice& device) {
  auto* host = dynamic_cast<RuntimeHost*>(device.getPool());
  return host != nullptr ? &host->runtime() : nullptr;
}

}  // namespace cpu
}  // namespace xla
