// The few-row kernel on its own, on every instruction set this processor
// has (whatever cap the environment puts on oneDNN): each output against a
// double-precision sum, and bit for bit against one std::fma chain over k in
// order, which is the kernel's promise (the same bits on every instruction
// set, in every row and tile). Shapes cross every block edge: rows 1-60
// (micro-tiles of 5), column tails of the 16- and 32-wide strips and of the
// 64-column panels, depth tails of the 256-deep blocks, and leading
// dimensions that leave rows unaligned.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "runtime/xla/few_row_gemm.h"
#include "support/synthetic.h"
#include "tests/test_support.h"

namespace {

using xla::cpu::FewRowIsa;
using orvane2::testing::Bits;

std::vector<FewRowIsa> IsasOfThisProcessor() {
  __builtin_cpu_init();
  std::vector<FewRowIsa> isas;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    isas.push_back(FewRowIsa::kAvx2);
  }
  if (__builtin_cpu_supports("avx512f")) isas.push_back(FewRowIsa::kAvx512);
  return isas;
}

struct Case {
  int64_t m, n, k;
  int64_t lda_pad, ldb_pad, ldc_pad;  // floats past the row, to unalign rows
  bool accumulate;
};

struct Scratch {
  Scratch()
      : data(static_cast<float*>(::operator new(
            xla::cpu::FewRowScratchFloats() * sizeof(float), std::align_val_t{64}))) {}
  ~Scratch() { ::operator delete(data, std::align_val_t{64}); }
  float* data;
};

void Check(FewRowIsa isa, const Case& c, Scratch& scratch) {
  SCOPED_TRACE(::testing::Message() << xla::cpu::FewRowIsaName(isa) << " m=" << c.m << " n=" << c.n
                                    << " k=" << c.k << " pads " << c.lda_pad << "/" << c.ldb_pad
                                    << "/" << c.ldc_pad << (c.accumulate ? " accumulate" : ""));
  const int64_t lda = c.k + c.lda_pad, ldb = c.n + c.ldb_pad, ldc = c.n + c.ldc_pad;
  orvane2::synthetic::Rng rng(static_cast<uint64_t>(c.m * 1000003 + c.n * 1009 + c.k));
  // One float of offset makes every row start off a 16-byte boundary.
  std::vector<float> a(c.m * lda + 1), b(c.k * ldb + 1), c0(c.m * ldc + 1);
  for (auto& x : a) x = rng.Uniform(-1.0f, 1.0f);
  for (auto& x : b) x = rng.Uniform(-1.0f, 1.0f);
  for (auto& x : c0) x = rng.Uniform(-1.0f, 1.0f);
  const float* A = a.data() + 1;
  const float* B = b.data() + 1;
  std::vector<float> out = c0;
  float* C = out.data() + 1;
  xla::cpu::FewRowGemm(isa, c.m, c.n, c.k, A, lda, B, ldb, c.accumulate, C, ldc, scratch.data);

  for (int64_t i = 0; i < c.m; ++i) {
    for (int64_t j = 0; j < ldc; ++j) {
      const float got = C[i * ldc + j];
      if (j >= c.n) {
        // Between rows nothing is written.
        ASSERT_EQ(Bits(got), Bits(c0[1 + i * ldc + j])) << "wrote past column " << c.n;
        continue;
      }
      const float start = c.accumulate ? c0[1 + i * ldc + j] : 0.0f;
      float chain = start;
      double exact = start, magnitude = std::fabs(start);
      for (int64_t l = 0; l < c.k; ++l) {
        chain = std::fma(A[i * lda + l], B[l * ldb + j], chain);
        exact += static_cast<double>(A[i * lda + l]) * B[l * ldb + j];
        magnitude += std::fabs(static_cast<double>(A[i * lda + l]) * B[l * ldb + j]);
      }
      // A chain of k fused multiply-adds rounds k times, each by at most
      // 2^-24 of the running sum's size, which the sum of magnitudes bounds.
      const double tolerance = (c.k + 1) * std::ldexp(1.0, -24) * magnitude + 1e-30;
      ASSERT_LE(std::fabs(got - exact), tolerance) << "row " << i << " column " << j;
      ASSERT_EQ(Bits(got), Bits(chain)) << "row " << i << " column " << j;
    }
  }
}

TEST(FewRowGemm, MatchesAPlainSumOnEveryInstructionSetOfThisProcessor) {
  const std::vector<FewRowIsa> isas = IsasOfThisProcessor();
  if (isas.empty()) GTEST_SKIP() << "this processor has neither AVX2+FMA nor AVX-512";
  std::string covered;
  for (FewRowIsa isa : isas) covered += std::string(covered.empty() ? "" : ", ") + FewRowIsaName(isa);
  std::printf("few-row kernels covered: %s\n", covered.c_str());
  ::testing::Test::RecordProperty("isas", covered);

  std::vector<Case> cases;
  for (int64_t m = 1; m <= 60; ++m) cases.push_back({m, 48, 37, 0, 0, 0, false});
  for (int64_t n : {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 200}) {
    cases.push_back({50, n, 70, 0, 0, 0, false});
  }
  for (int64_t k : {0, 1, 255, 256, 257, 511, 615}) cases.push_back({7, 80, k, 0, 0, 0, false});
  cases.push_back({50, 130, 300, 3, 5, 7, false});   // unaligned leading dimensions
  cases.push_back({11, 64, 513, 1, 0, 2, true});     // adding to C, across depth blocks
  cases.push_back({99, 96, 260, 0, 0, 0, true});     // the most rows a few-row product has
  cases.push_back({50, 2048 - 1920, 2048, 0, 1920, 0, false});  // an FFNN tile, rows 8 KB apart

  Scratch scratch;
  for (FewRowIsa isa : isas) {
    for (const Case& c : cases) Check(isa, c, scratch);
  }
}

TEST(FewRowGemm, TheProcessChoiceHonoursTheInstructionSetCap) {
  const FewRowIsa chosen = xla::cpu::ProcessKernels().few_rows;
  if (!xla::cpu::ProcessKernels().onednn) {
    EXPECT_EQ(chosen, FewRowIsa::kNone) << "the few-row kernel stands in for oneDNN only";
    return;
  }
  const char* cap = std::getenv("ONEDNN_MAX_CPU_ISA");
  if (cap == nullptr) cap = std::getenv("DNNL_MAX_CPU_ISA");
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  // oneDNN runs its AVX-512 kernels from AVX-512 F, CD, BW, DQ and VL on.
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512cd") &&
                      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
                      __builtin_cpu_supports("avx512vl");
  const FewRowIsa widest = avx512 ? FewRowIsa::kAvx512 : avx2 ? FewRowIsa::kAvx2 : FewRowIsa::kNone;
  const std::string c = cap ? cap : "";
  if (c == "AVX2" || c == "avx2") {
    EXPECT_EQ(chosen, avx2 ? FewRowIsa::kAvx2 : FewRowIsa::kNone);
  } else if (c == "SSE41" || c == "sse41" || c == "AVX" || c == "avx") {
    EXPECT_EQ(chosen, FewRowIsa::kNone);
  } else if (c.empty()) {
    EXPECT_EQ(chosen, widest);
  }
}

}  // namespace
