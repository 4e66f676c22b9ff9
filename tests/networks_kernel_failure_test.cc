// A product the inner kernel cannot compute makes the run fail, with the
// caller's output untouched, whether the kernel reports it (oneDNN's status,
// e.g. no memory for its scratch) or throws (Eigen's kernel under the same
// shortage, possibly on a pool thread). The instance stays usable and its
// next run is exact.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/xla/gemm_kernel.h"
#include "support/synthetic.h"
#include "voice/neural_voice.h"

namespace orvane2 {
namespace {

enum class Fault { kStatus, kBadAlloc };

// Forwards every call to the real kernel except the one chosen.
std::atomic<int64_t> calls_before_fault{-1};
std::atomic<Fault> fault_kind{Fault::kStatus};
std::atomic<int64_t> faults_made{0};

bool FaultyKernel(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float* a,
                  int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  if (calls_before_fault.fetch_sub(1) == 0) {
    faults_made.fetch_add(1);
    if (fault_kind.load() == Fault::kBadAlloc) throw std::bad_alloc();
    return false;
  }
  return xla::cpu::DefaultGemm(trans_a, trans_b, m, n, k, a, lda, b, ldb, beta, c, ldc);
}

struct Network {
  const char* name;
  bool (NeuralVoice::*run)(const float*, float*);
  int64_t frames, features, outputs;
};

const Network kNetworks[] = {
    {"FFNN", &NeuralVoice::RunFFNN, 50, 615, 50 * 1024},
    {"CNN1", &NeuralVoice::RunCNN1, 1000, 1030, 1000 * 6},
    {"CNN2", &NeuralVoice::RunCNN2, 800, 1036, 800 * 71},
};

class KernelFailureTest : public ::testing::Test {
 protected:
  void TearDown() override { xla::cpu::SetGemmKernelForTesting(nullptr); }
};

TEST_F(KernelFailureTest, RunFailsWithOutputUntouchedAndTheNextRunIsExact) {
  // Three threads: faults land on the calling thread and on pool threads.
  for (int threads : {3}) {
    NeuralVoice voice(threads);
    ASSERT_NE(voice.network, nullptr);
    for (const Network& net : kNetworks) {
      std::vector<float> input(net.frames * net.features);
      synthetic::FillOrdinaryInput(input.data(), net.frames, net.features, 5);
      std::vector<float> expected(net.outputs);
      ASSERT_TRUE((voice.*net.run)(input.data(), expected.data()));

      // The first calls of a run, one well inside it, and (with a call count
      // far past any run) none at all.
      constexpr int64_t kNever = int64_t{1} << 40;
      for (Fault kind : {Fault::kStatus, Fault::kBadAlloc}) {
        for (int64_t call : {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{3}, int64_t{40}, kNever}) {
          SCOPED_TRACE(::testing::Message() << net.name << ", " << threads << " threads, fault "
                                            << static_cast<int>(kind) << " at call " << call);
          faults_made.store(0);
          fault_kind.store(kind);
          calls_before_fault.store(call);
          xla::cpu::SetGemmKernelForTesting(&FaultyKernel);
          std::vector<float> output(net.outputs, -3.0f);
          const bool ok = (voice.*net.run)(input.data(), output.data());
          xla::cpu::SetGemmKernelForTesting(nullptr);
          if (call == kNever) {
            // No fault: the stand-in kernel forwards every call, and the run
            // is the exact one.
            EXPECT_EQ(faults_made.load(), 0);
            EXPECT_TRUE(ok);
            EXPECT_EQ(0, std::memcmp(output.data(), expected.data(), output.size() * sizeof(float)));
            continue;
          }
          EXPECT_EQ(faults_made.load(), 1) << "every run makes more than " << call << " calls";
          EXPECT_FALSE(ok);
          for (float v : output) ASSERT_EQ(v, -3.0f) << "output written by a failed run";
        }
      }
      std::vector<float> again(net.outputs);
      ASSERT_TRUE((voice.*net.run)(input.data(), again.data()));
      EXPECT_EQ(0, std::memcmp(again.data(), expected.data(), again.size() * sizeof(float)))
          << net.name;
    }
  }
}

}  // namespace
}  // namespace orvane2
