#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace orvane2 {
namespace testing {

std::vector<float> ReadFloatFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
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

}  // namespace testing
}  // namespace orvane2
