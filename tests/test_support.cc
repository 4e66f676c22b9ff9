/*
 * Test helpers: glibc heap usage, reading raw float32 files, float bit patterns, and running shell
 * commands with captured output.
 */
#include "tests/test_support.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace orvane2 {
namespace testing {

int64_t HeapBytesInUse() {
  const struct mallinfo2 heap = mallinfo2();
  // Blocks in use in the arenas plus bytes in separately mapped blocks.
  return static_cast<int64_t>(heap.uordblks + heap.hblkhd);
}

std::vector<float> ReadFloatFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  // The stream was opened at its end, so tellg gives the file size before seeking back.
  const std::streamsize bytes = in.tellg();
  in.seekg(0);
  std::vector<float> data(static_cast<size_t>(bytes) / sizeof(float));
  in.read(reinterpret_cast<char*>(data.data()), bytes);
  return data;
}

uint32_t Bits(float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

CommandResult RunCommand(const std::string& command) {
  CommandResult result{-1, ""};
  // Appending 2>&1 sends standard error into the captured output.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = pclose(pipe);
  // A command ended by a signal yields -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace testing
}  // namespace orvane2
