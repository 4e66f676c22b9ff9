#pragma once
// Buffer descriptions of ahead-of-time compiled functions and the contiguous
// allocation of their temporaries and arguments.

#include <cstddef>
#include <cstdint>

namespace xla {
namespace cpu_function_runtime {

// Every buffer that the frame allocates starts at a multiple of this.
inline constexpr size_t kAlign = 64;

class BufferInfo {
 public:
  enum class Kind : uint64_t {
    kConstant = 0,
    kTempBuffer = 1,
    kEntryParameter = 2,
    kOnStackBuffer = 3,
  };

  // The two 64-bit words that a table entry is stored as.
  struct Encoded {
    uint64_t packed_kind_and_size;
    int64_t entry_param_number;
  };

  constexpr explicit BufferInfo(Encoded encoded)
      : packed_(encoded.packed_kind_and_size), entry_param_number_(encoded.entry_param_number) {}

  static constexpr BufferInfo MakeConstant(uint64_t size) {
    return BufferInfo(Kind::kConstant, size, -1);
  }
  static constexpr BufferInfo MakeTempBuffer(uint64_t size) {
    return BufferInfo(Kind::kTempBuffer, size, -1);
  }
  static constexpr BufferInfo MakeEntryParameter(uint64_t size, int64_t param_number) {
    return BufferInfo(Kind::kEntryParameter, size, param_number);
  }
  static constexpr BufferInfo MakeOnStackBuffer(uint64_t size) {
    return BufferInfo(Kind::kOnStackBuffer, size, -1);
  }

  constexpr Kind kind() const { return static_cast<Kind>(packed_ & 3u); }
  constexpr uint64_t size() const { return packed_ >> 2; }
  constexpr bool is_constant() const { return kind() == Kind::kConstant; }
  constexpr bool is_temp_buffer() const { return kind() == Kind::kTempBuffer; }
  constexpr bool is_entry_parameter() const { return kind() == Kind::kEntryParameter; }
  constexpr bool is_on_stack_buffer() const { return kind() == Kind::kOnStackBuffer; }
  constexpr int64_t entry_parameter_number() const { return entry_param_number_; }
  constexpr Encoded Encode() const { return Encoded{packed_, entry_param_number_}; }

 private:
  constexpr BufferInfo(Kind kind, uint64_t size, int64_t param_number)
      : packed_((size << 2) | static_cast<uint64_t>(kind)), entry_param_number_(param_number) {}

  uint64_t packed_;
  int64_t entry_param_number_;
};
static_assert(sizeof(BufferInfo) == 16, "a table entry is two 64-bit words");

// The bytes a buffer takes in the block: its size raised to a multiple of kAlign.
constexpr size_t AlignedSize(uint64_t size) {
  return ((size - 1) & ~uint64_t{kAlign - 1}) + kAlign;
}

// Whether the frame gives this buffer block space (temporaries always, entry
// parameters only when the object allocates its own arguments).
constexpr bool TakesBlockSpace(const BufferInfo& info, bool allocate_entry_params) {
  return info.is_temp_buffer() || (allocate_entry_params && info.is_entry_parameter());
}

// Total block bytes for `n` buffers.
size_t AlignedBufferBytes(const BufferInfo* infos, size_t n, bool allocate_entry_params);

// Obtains one kAlign-aligned block for all counted buffers and points
// bufs[i] into it (null for the others). Returns the block, or null when no
// buffer needs space. Throws std::bad_alloc when the block cannot be had,
// before writing any entry of `bufs`.
void* MallocContiguousBuffers(const BufferInfo* infos, size_t n, bool allocate_entry_params,
                              void** bufs);

void FreeContiguous(void* block);

}  // namespace cpu_function_runtime
}  // namespace xla
