#pragma once
// The kernels this process runs: chosen once, from the environment and the
// processor, the first time any part of the runtime asks, and only read
// after that. Every part that depends on the choice reads this one value.

namespace xla {
namespace cpu {

// Which micro-kernel runs the few-row product; kNone where the processor, or
// the instruction-set cap that the host put on oneDNN (ONEDNN_MAX_CPU_ISA or
// DNNL_MAX_CPU_ISA), allows neither.
enum class FewRowIsa { kNone, kAvx2, kAvx512 };
const char* FewRowIsaName(FewRowIsa isa);

struct Kernels {
  // oneDNN's sgemm as the inner kernel, unless
  // "TENSORFLOW_USE_CUSTOM_CONTRACTION_KERNEL" is exactly "false" or "0"
  // (then Eigen's own).
  bool onednn = true;
  // oneDNN runs its AVX-512 kernels (the processor has them and no cap
  // keeps oneDNN below them).
  bool avx512 = false;
  // The few-row kernel, which stands in for oneDNN only: the widest the
  // processor has and the cap allows.
  FewRowIsa few_rows = FewRowIsa::kNone;
};
const Kernels& ProcessKernels();

}  // namespace cpu
}  // namespace xla
