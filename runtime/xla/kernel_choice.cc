#include "runtime/xla/kernel_choice.h"

#include <absl/base/call_once.h>
#include <dnnl.h>

#include <cstdlib>
#include <cstring>

namespace xla {
namespace cpu {
namespace {

absl::once_flag choice_once;
Kernels choice;

void Choose() {
  const char* value = std::getenv("TENSORFLOW_USE_CUSTOM_CONTRACTION_KERNEL");
  choice.onednn =
      !(value != nullptr && (std::strcmp(value, "false") == 0 || std::strcmp(value, "0") == 0));
  // oneDNN's effective instruction set already honours ONEDNN_MAX_CPU_ISA
  // and DNNL_MAX_CPU_ISA, so the few-row kernel stays under the same cap as
  // the products oneDNN computes.
  const unsigned isa = static_cast<unsigned>(dnnl_get_effective_cpu_isa());
  auto allows = [isa](dnnl_cpu_isa_t want) {
    return (isa & static_cast<unsigned>(want)) == static_cast<unsigned>(want);
  };
  choice.avx512 = allows(dnnl_cpu_isa_avx512_core);
  __builtin_cpu_init();
  // The few-row kernel stands in for oneDNN only; otherwise it stays kNone.
  if (choice.onednn && choice.avx512 && __builtin_cpu_supports("avx512f")) {
    choice.few_rows = FewRowIsa::kAvx512;
  } else if (choice.onednn && allows(dnnl_cpu_isa_avx2) && __builtin_cpu_supports("avx2") &&
             __builtin_cpu_supports("fma")) {
    choice.few_rows = FewRowIsa::kAvx2;
  }
}

}  // namespace

const Kernels& ProcessKernels() {
  absl::call_once(choice_once, Choose);
  return choice;
}

const char* FewRowIsaName(FewRowIsa isa) {
  switch (isa) {
    case FewRowIsa::kAvx2:
      return "avx2";
    case FewRowIsa::kAvx512:
      return "avx512";
    case FewRowIsa::kNone:
      break;
  }
  return "none";
}

}  // namespace cpu
}  // namespace xla
