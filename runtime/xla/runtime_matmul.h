#pragma once
// Single-precision matrix-multiply entry of the CPU runtime.

#include <cstdint>

// out (m x n) = op(lhs) (m x k) * op(rhs) (k x n), all column-major; a
// nonzero transpose flag means the operand is stored transposed. Runs on the
// run options' thread-pool device, the calling thread taking part, and
// returns when `out` is complete. Without a device it prints one line to
// standard error and aborts.
extern "C" void __xla_cpu_runtime_EigenMatMulF32(const void* run_options_ptr, float* out,
                                                 float* lhs, float* rhs, int64_t m, int64_t n,
                                                 int64_t k, int32_t transpose_lhs,
                                                 int32_t transpose_rhs);
