// The thread count given to Initialize decides how many threads work, never
// what they compute: each product is divided into tiles by its shape alone
// and each tile is summed by one thread, so every network gives the same
// bits on every instance.

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/exports_library.h"

namespace orvane2 {
namespace testing {
namespace {

class ThreadCountTest : public LibraryTest {};

// 1, 2, 3 and 8 threads, so that every machine compares the same counts,
// and every core of this machine, each once.
std::vector<int32_t> ThreadCounts() {
  std::vector<int32_t> counts = {1, 2, 3, 8,
                                 static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()))};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

TEST_F(ThreadCountTest, OutputsAreBitIdenticalForEveryThreadCount) {
  const std::vector<int32_t> counts = ThreadCounts();
  // One output per network and thread count, indexed [network][count].
  std::vector<std::vector<std::vector<float>>> outputs(3);
  for (int32_t count : counts) {
    ScopedInstance voice(lib_, NewInstance(count));
    ASSERT_NE(voice.get(), nullptr);
    for (int n = 0; n < 3; ++n) {
      const NetworkCase& net = kNetworkCases[n];
      const std::vector<float> in = Input(net, 11 + n);
      std::vector<float> out(net.output_floats);
      ASSERT_EQ((lib_->*net.run)(voice.get(), in.data(), out.data()), 1)
          << net.name << " on " << count << " threads";
      outputs[n].push_back(std::move(out));
    }
  }
  for (int n = 0; n < 3; ++n) {
    const std::vector<float>& first = outputs[n][0];
    for (size_t i = 1; i < counts.size(); ++i) {
      const std::vector<float>& other = outputs[n][i];
      size_t differing = 0, first_difference = other.size();
      for (size_t j = 0; j < other.size(); ++j) {
        if (std::memcmp(&first[j], &other[j], sizeof(float)) != 0) {
          if (differing++ == 0) first_difference = j;
        }
      }
      EXPECT_EQ(std::memcmp(first.data(), other.data(), first.size() * sizeof(float)), 0)
          << kNetworkCases[n].name << ": " << counts[i] << " threads against " << counts[0]
          << ": " << differing << " outputs differ, the first at " << first_difference;
    }
  }
}

}  // namespace
}  // namespace testing
}  // namespace orvane2
