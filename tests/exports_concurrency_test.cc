// Runs that overlap in time: different networks of one instance from two
// host threads (they share the instance's pool), and several instances at
// once. Every run must give the same bits as the same run alone.

#include <cstring>
#include <thread>
#include <vector>

#include "tests/exports_library.h"

namespace orvane2 {
namespace testing {
namespace {

class ConcurrencyTest : public LibraryTest {
 protected:
  // Output of each network run alone on its own fresh instance.
  std::vector<std::vector<float>> Expected(const std::vector<std::vector<float>>& inputs) {
    std::vector<std::vector<float>> expected(3);
    ScopedInstance voice(lib_, NewInstance(2));
    for (int n = 0; n < 3; ++n) {
      expected[n].resize(kNetworkCases[n].output_floats);
      EXPECT_EQ((lib_->*kNetworkCases[n].run)(voice.get(), inputs[n].data(), expected[n].data()), 1);
    }
    return expected;
  }

  std::vector<std::vector<float>> Inputs() {
    std::vector<std::vector<float>> inputs;
    for (int n = 0; n < 3; ++n) inputs.push_back(Input(kNetworkCases[n], 31 + n));
    return inputs;
  }
};

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST_F(ConcurrencyTest, NetworksOfOneInstanceRunAtOnce) {
  const auto inputs = Inputs();
  const auto expected = Expected(inputs);
  ScopedInstance voice(lib_, NewInstance(3));
  ASSERT_NE(voice.get(), nullptr);
  constexpr int kRounds = 4;
  // One host thread per network, all on the same instance and pool.
  std::vector<std::vector<std::vector<float>>> outputs(3);
  std::vector<std::thread> hosts;
  for (int n = 0; n < 3; ++n) {
    hosts.emplace_back([&, n] {
      for (int r = 0; r < kRounds; ++r) {
        std::vector<float> out(kNetworkCases[n].output_floats);
        if ((lib_->*kNetworkCases[n].run)(voice.get(), inputs[n].data(), out.data()) != 1) out.clear();
        outputs[n].push_back(std::move(out));
      }
    });
  }
  for (auto& h : hosts) h.join();
  for (int n = 0; n < 3; ++n) {
    for (int r = 0; r < kRounds; ++r) {
      EXPECT_TRUE(SameBits(outputs[n][r], expected[n])) << kNetworkCases[n].name << " round " << r;
    }
  }
}

TEST_F(ConcurrencyTest, InstancesRunAtOnce) {
  const auto inputs = Inputs();
  const auto expected = Expected(inputs);
  constexpr int kInstances = 3;
  std::vector<std::vector<std::vector<float>>> outputs(kInstances);
  std::vector<std::thread> hosts;
  for (int i = 0; i < kInstances; ++i) {
    hosts.emplace_back([&, i] {
      ScopedInstance voice(lib_, NewInstance(1 + i));
      for (int n = 0; n < 3; ++n) {
        std::vector<float> out(kNetworkCases[n].output_floats);
        if ((lib_->*kNetworkCases[n].run)(voice.get(), inputs[n].data(), out.data()) != 1) out.clear();
        outputs[i].push_back(std::move(out));
      }
    });
  }
  for (auto& h : hosts) h.join();
  for (int i = 0; i < kInstances; ++i) {
    for (int n = 0; n < 3; ++n) {
      EXPECT_TRUE(SameBits(outputs[i][n], expected[n]))
          << kNetworkCases[n].name << " on instance " << i;
    }
  }
}

}  // namespace
}  // namespace testing
}  // namespace orvane2
