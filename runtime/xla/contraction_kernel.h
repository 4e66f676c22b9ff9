#pragma once
// Inner workings shared by the two runtime entries: the single-threaded
// matrix kernel (oneDNN's sgemm, or Eigen's own when the environment asks
// for it), the fixed division of a product into tiles, and running tiles on
// a thread-pool device with the calling thread taking part.

#include <cstdint>

namespace Eigen {
struct ThreadPoolDevice;
}

namespace xla {
namespace cpu {

// C (m x n, row-major, leading dimension ldc) = op(A) * op(B) + beta * C,
// with op(A) m x k and op(B) k x n; A stored m x k (or k x m when
// trans_a), B stored k x n (or n x k when trans_b), both row-major. Runs on
// the calling thread only. beta is 0 or 1.
void Gemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float* a, int64_t lda,
          const float* b, int64_t ldb, float beta, float* c, int64_t ldc);

// True unless "TENSORFLOW_USE_CUSTOM_CONTRACTION_KERNEL" is exactly "false"
// or "0"; read once per process.
bool UseOneDnnKernel();

// Replaces the single-threaded kernel (tests count allocations with a kernel
// of their own); null restores the default choice.
using GemmFn = void (*)(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k,
                        const float* a, int64_t lda, const float* b, int64_t ldb, float beta,
                        float* c, int64_t ldc);
void SetGemmKernelForTesting(GemmFn kernel);

// A division of a rows x cols output into tiles of row_block x col_block.
// It depends only on the product's shape, never on the thread count, so every
// output element is summed the same way however many threads run.
struct TilePlan {
  int64_t rows, cols;
  int64_t row_block, col_block;
  int64_t row_tiles() const { return (rows + row_block - 1) / row_block; }
  int64_t col_tiles() const { return (cols + col_block - 1) / col_block; }
  int64_t tiles() const { return row_tiles() * col_tiles(); }

  // Where tile `index` lies: its first row and column and its extent.
  struct Tile {
    int64_t row, col, rows, cols;
  };
  Tile At(int64_t index) const {
    const int64_t row = (index / col_tiles()) * row_block;
    const int64_t col = (index % col_tiles()) * col_block;
    return Tile{row, col, row_block < rows - row ? row_block : rows - row,
                col_block < cols - col ? col_block : cols - col};
  }
};

// `macs_per_element` is the number of multiply-adds behind one output
// element, `depth` the inner dimension of each kernel call.
TilePlan PlanTiles(int64_t rows, int64_t cols, int64_t macs_per_element, int64_t depth);

// How deep each kernel call of a rows-deep product goes; a product deeper
// than this is summed block after block, in order.
int64_t DepthBlock(int64_t rows, int64_t depth);

// Runs fn(ctx, tile) for every tile < tiles, spreading them over the device's
// threads (the calling thread is one of them); returns when all are done.
using TileFn = void (*)(const void* ctx, int64_t tile);
void RunTiles(const Eigen::ThreadPoolDevice& device, int64_t tiles, TileFn fn, const void* ctx);

// Prints the runtime's failed-check line for a missing thread pool and aborts.
[[noreturn]] void FailMissingThreadPool(const char* source, int line);

}  // namespace cpu
}  // namespace xla
