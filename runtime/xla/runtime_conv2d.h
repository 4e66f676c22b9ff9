#pragma once
// Single-precision 2-D convolution entry of the CPU runtime.

#include <cstdint>

// Cross-correlation with zero fill. input [batch][rows][cols][channels],
// kernel [kernel rows][kernel cols][channels][filters],
// out [batch][output rows][output cols][filters], all row-major. Runs on the
// run options' thread-pool device, the calling thread taking part, and
// returns when `out` is complete. Without a device it prints one line to
// standard error and aborts.
extern "C" void __xla_cpu_runtime_EigenConvF32(
    const void* run_options_ptr, float* out, float* lhs, float* rhs, int64_t input_batch,
    int64_t input_rows, int64_t input_cols, int64_t input_channels, int64_t kernel_rows,
    int64_t kernel_cols, int64_t kernel_channels, int64_t kernel_filters, int64_t output_rows,
    int64_t output_cols, int64_t row_stride, int64_t col_stride, int64_t padding_top,
    int64_t padding_bottom, int64_t padding_left, int64_t padding_right, int64_t lhs_row_dilation,
    int64_t lhs_col_dilation, int64_t rhs_row_dilation, int64_t rhs_col_dilation,
    int64_t feature_group_count);
