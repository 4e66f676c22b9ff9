// Runs that overlap in time: different networks of one instance from two
// host threads (they share the instance's pool), and several instances at
// once. Every run must give the same bits as the same run alone. Runs of
// one network of one instance that overlap are refused.

#include <atomic>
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

// Two host threads run FFNN on one instance at once, each on an input of its
// own, which the host must not do. Whatever the timing, a call either gives
// the exact output of its own input or is refused (0) with its output array
// as it was; a silent wrong output is the fault. Each thread goes on until
// it has made several calls, one of them a success, and a refusal has been
// seen: calls of some milliseconds back to back on two threads overlap
// almost at once. A refused call returns at once, so only calls that ran
// count towards the cap.
TEST_F(ConcurrencyTest, OverlappingRunsOfOneNetworkAreRefused) {
  const NetworkCase& ffnn = kNetworkCases[0];
  const std::vector<float> inputs[2] = {Input(ffnn, 41), Input(ffnn, 42)};
  std::vector<float> expected[2];
  {
    ScopedInstance alone(lib_, NewInstance(2));
    ASSERT_NE(alone.get(), nullptr);
    for (int t = 0; t < 2; ++t) {
      expected[t].resize(ffnn.output_floats);
      ASSERT_EQ(lib_->run_ffnn(alone.get(), inputs[t].data(), expected[t].data()), 1);
    }
  }
  ASSERT_FALSE(SameBits(expected[0], expected[1]));

  ScopedInstance voice(lib_, NewInstance(2));
  ASSERT_NE(voice.get(), nullptr);
  constexpr int kMinCalls = 8, kMaxRuns = 400;
  constexpr float kUntouched = -12345.0f;  // no FFNN output: ReLU outputs are >= 0
  std::atomic<int> ready{0}, refused{0};
  int succeeded[2] = {}, wrong[2] = {}, calls[2] = {};
  auto done = [&](int t) {
    return succeeded[t] + wrong[t] >= kMaxRuns ||
           (calls[t] >= kMinCalls && succeeded[t] > 0 && refused.load() > 0);
  };
  std::vector<std::thread> hosts;
  for (int t = 0; t < 2; ++t) {
    hosts.emplace_back([&, t] {
      std::vector<float> out(ffnn.output_floats);
      const std::vector<float> untouched(ffnn.output_floats, kUntouched);
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      for (; !done(t); ++calls[t]) {
        std::fill(out.begin(), out.end(), kUntouched);
        const int32_t result = lib_->run_ffnn(voice.get(), inputs[t].data(), out.data());
        if (result == 1 && SameBits(out, expected[t])) {
          ++succeeded[t];
        } else if (result == 0 && SameBits(out, untouched)) {
          refused.fetch_add(1);
        } else {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& h : hosts) h.join();
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(wrong[t], 0) << "thread " << t << ": " << wrong[t] << " of " << calls[t]
                           << " calls gave a wrong output or a refusal that wrote";
    EXPECT_GT(succeeded[t], 0) << "thread " << t;
  }
  EXPECT_GT(refused.load(), 0) << "no overlapping call was refused in " << calls[0] + calls[1];
  // The refusals leave the instance as it was.
  std::vector<float> out(ffnn.output_floats);
  ASSERT_EQ(lib_->run_ffnn(voice.get(), inputs[0].data(), out.data()), 1);
  EXPECT_TRUE(SameBits(out, expected[0]));
}

}  // namespace
}  // namespace testing
}  // namespace orvane2
