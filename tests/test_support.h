#pragma once
// Shared helpers of the test programs.

#include <cstdint>
#include <string>
#include <vector>

// Set in a build under AddressSanitizer or ThreadSanitizer, whose runtimes
// own the heap and the address space: the tests that replace the allocator
// or cap the address space skip themselves there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVANE2_UNDER_SANITIZER 1
#else
#define ORVANE2_UNDER_SANITIZER 0
#endif

namespace orvane2 {
namespace testing {

// Reads a whole raw little-endian float32 file (e.g. of the parameter set in
// the build tree, ORVANE2_PARAM_DIR). Fails the current test when missing.
std::vector<float> ReadFloatFile(const std::string& path);

// Bytes of heap blocks in use now (glibc's mallinfo2: from the arenas and
// mapped alone). Freed small blocks held in glibc's per-thread cache still
// count. Meaningless under a sanitizer, whose runtime owns the heap.
int64_t HeapBytesInUse();

// Bit pattern of a float, for bit-exact comparisons.
uint32_t Bits(float v);

// Runs `command` through the shell, standard error folded into standard
// output; the exit code is -1 when the command did not exit normally.
struct CommandResult {
  int exit_code;
  std::string output;
};
CommandResult RunCommand(const std::string& command);

}  // namespace testing
}  // namespace orvane2
