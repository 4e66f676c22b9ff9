#pragma once
// The 50-byte token through which Initialize hands the host its instance.

#include <cstdint>

namespace orvane2 {

constexpr int kHandleTokenBytes = 50;

// Writes the token of `instance` into the first 50 bytes of `token`. Returns
// 1 when written, 0 when nothing was written.
int32_t MakeHandleToken(const void* instance, char* token);

}  // namespace orvane2
