#pragma once
// Blocks of memory that a tile borrows to pack weight panels into. They are
// made when an instance is built (Reserve) and freed when it is destroyed
// (Release), so that a run allocates nothing; between the two they move
// between the tiles that need them through a lock-free table.

#include <cstddef>
#include <cstdint>

namespace xla {
namespace cpu {

constexpr int64_t kScratchFloats = int64_t{1} << 18;  // 1 MB

// How many blocks one instance with `threads` pool threads can have in use
// at once: each of its (at most three) concurrent runs divides a product
// among at most its threads, the caller included, and never into more tiles
// than a plan makes.
int64_t ScratchBlocksFor(int64_t threads);

// A block for the calling tile, 64-byte aligned and kScratchFloats long.
// Taken from the table; allocated only when more tiles run at once than
// instances reserved for (throws std::bad_alloc when that fails).
float* TakeScratch();
// Gives a block back to the table (or frees it when the table is full).
void GiveScratch(float* block);

// Borrows a block for one scope.
class ScratchBlock {
 public:
  ScratchBlock() : data_(TakeScratch()) {}
  ~ScratchBlock() { GiveScratch(data_); }
  ScratchBlock(const ScratchBlock&) = delete;
  ScratchBlock& operator=(const ScratchBlock&) = delete;
  float* data() const { return data_; }

 private:
  float* data_;
};

// The blocks one instance reserves: made with it (throws std::bad_alloc,
// having kept none, when memory runs out), freed with it. None when weight
// panels are not packed on this machine.
class ScratchReservation {
 public:
  explicit ScratchReservation(int64_t threads);
  ~ScratchReservation();
  ScratchReservation(const ScratchReservation&) = delete;
  ScratchReservation& operator=(const ScratchReservation&) = delete;

 private:
  int64_t blocks_ = 0;
};

}  // namespace cpu
}  // namespace xla
