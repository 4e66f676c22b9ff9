// The few-row kernel on its own, with both micro-kernels: each natively
// where this processor has its instruction set, otherwise built a second
// time with SIMDe standing in for it (tests/few_row_emulated.h), so that the
// AVX-512 kernel runs on machines without AVX-512. Each output is checked
// against a double-precision sum, and bit for bit against one std::fma
// chain over k in order, which is the kernel's promise (the same bits on
// every instruction set, in every row and tile); the kernels' outputs are
// also compared with each other bit for bit. Shapes cross every block edge:
// rows 1-60 and 99 (micro-tiles of 5), column tails of the 16- and 32-wide
// strips, of the 64-column panels and of 128-column tiles, depth tails of
// the 256-deep blocks, leading dimensions that leave rows unaligned, adding
// to C, and FFNN's own tiles.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "runtime/xla/few_row_gemm.h"
#include "support/synthetic.h"
#include "tests/few_row_emulated.h"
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

struct Kernel {
  FewRowIsa isa;
  bool emulated;

  std::string Name() const {
    return std::string(xla::cpu::FewRowIsaName(isa)) + (emulated ? " emulated" : " native");
  }
  void Run(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b,
           int64_t ldb, bool accumulate, float* c, int64_t ldc, float* scratch) const {
    if (emulated) {
      xla::cpu::emulated::FewRowGemm(isa, m, n, k, a, lda, b, ldb, accumulate, c, ldc, scratch);
    } else {
      xla::cpu::FewRowGemm(isa, m, n, k, a, lda, b, ldb, accumulate, c, ldc, scratch);
    }
  }
};

// Each micro-kernel once: natively where the processor has its
// instructions, emulated where it lacks them.
std::vector<Kernel> EachKernelOnce() {
  const std::vector<FewRowIsa> native = IsasOfThisProcessor();
  std::vector<Kernel> kernels;
  for (FewRowIsa isa : {FewRowIsa::kAvx2, FewRowIsa::kAvx512}) {
    const bool has = std::find(native.begin(), native.end(), isa) != native.end();
    kernels.push_back({isa, !has});
  }
  return kernels;
}

// Every build of every micro-kernel this processor can run: the native ones
// it has, and both emulated ones (the only ones whose aligned accesses are
// checked).
std::vector<Kernel> EveryKernel() {
  std::vector<Kernel> kernels;
  for (FewRowIsa isa : IsasOfThisProcessor()) kernels.push_back({isa, false});
  kernels.push_back({FewRowIsa::kAvx2, true});
  kernels.push_back({FewRowIsa::kAvx512, true});
  return kernels;
}

struct Case {
  int64_t m, n, k;
  int64_t lda_pad, ldb_pad, ldc_pad;  // floats past the row, to unalign rows
  bool accumulate;
};

struct Scratch {
  static int64_t Floats() {
    return std::max(xla::cpu::FewRowScratchFloats(), xla::cpu::emulated::FewRowScratchFloats());
  }
  Scratch()
      : data(static_cast<float*>(
            ::operator new(Floats() * sizeof(float), std::align_val_t{64}))) {}
  ~Scratch() { ::operator delete(data, std::align_val_t{64}); }
  float* data;
};

// Fills the stack below its caller, where the frames of the caller's next
// call will lie, with signalling NaNs: an arithmetic instruction that reads
// any of them raises FE_INVALID, which finite inputs never do.
__attribute__((noinline)) void PoisonStackBelow() {
  [[maybe_unused]] volatile uint32_t cells[16384];
  for (int i = 0; i < 16384; ++i) cells[i] = 0x7fa00000u;  // quiet bit clear: signalling
}

// Runs `kernel` on inputs for `c`, over a stack full of signalling NaNs and
// with the emulated kernels' aligned-access count reset; returns the output
// (the whole of C, row gaps included) and checks what only this run shows.
std::vector<float> RunOnPoisonedStack(const Kernel& kernel, const Case& c,
                                      const std::vector<float>& a, const std::vector<float>& b,
                                      const std::vector<float>& c0, Scratch& scratch) {
  SCOPED_TRACE(kernel.Name());
  const int64_t lda = c.k + c.lda_pad, ldb = c.n + c.ldb_pad, ldc = c.n + c.ldc_pad;
  std::vector<float> out = c0;
  xla::cpu::emulated::aligned_accesses.checked = 0;
  xla::cpu::emulated::aligned_accesses.misaligned = 0;
  std::feclearexcept(FE_ALL_EXCEPT);
  PoisonStackBelow();
  // One float of offset makes every row start off a 16-byte boundary.
  kernel.Run(c.m, c.n, c.k, a.data() + 1, lda, b.data() + 1, ldb, c.accumulate, out.data() + 1,
             ldc, scratch.data);
  const bool invalid = std::fetestexcept(FE_INVALID) != 0;
  EXPECT_FALSE(invalid) << "an invalid operation on finite inputs: the kernel read a value it "
                           "never wrote";
  if (kernel.emulated) {
    EXPECT_EQ(xla::cpu::emulated::aligned_accesses.misaligned.load(), 0)
        << "of " << xla::cpu::emulated::aligned_accesses.checked.load() << " aligned accesses";
    if (c.m > 0 && c.n > 0 && c.k > 0) {
      EXPECT_GT(xla::cpu::emulated::aligned_accesses.checked.load(), 0);
    }
  }
  return out;
}

// Runs every kernel on one case: each output element against the fma chain
// and the double sum, and each kernel's whole output against the first's.
void Check(const std::vector<Kernel>& kernels, const Case& c, Scratch& scratch) {
  SCOPED_TRACE(::testing::Message() << "m=" << c.m << " n=" << c.n << " k=" << c.k << " pads "
                                    << c.lda_pad << "/" << c.ldb_pad << "/" << c.ldc_pad
                                    << (c.accumulate ? " accumulate" : ""));
  const int64_t lda = c.k + c.lda_pad, ldb = c.n + c.ldb_pad, ldc = c.n + c.ldc_pad;
  orvane2::synthetic::Rng rng(static_cast<uint64_t>(c.m * 1000003 + c.n * 1009 + c.k));
  std::vector<float> a(c.m * lda + 1), b(c.k * ldb + 1), c0(c.m * ldc + 1);
  for (auto& x : a) x = rng.Uniform(-1.0f, 1.0f);
  for (auto& x : b) x = rng.Uniform(-1.0f, 1.0f);
  for (auto& x : c0) x = rng.Uniform(-1.0f, 1.0f);
  const float* A = a.data() + 1;
  const float* B = b.data() + 1;

  std::vector<std::vector<float>> outs;
  for (const Kernel& kernel : kernels) {
    outs.push_back(RunOnPoisonedStack(kernel, c, a, b, c0, scratch));
  }

  for (int64_t i = 0; i < c.m; ++i) {
    for (int64_t j = 0; j < ldc; ++j) {
      const float before = c0[1 + i * ldc + j];
      if (j >= c.n) {
        // Between rows nothing is written.
        for (size_t x = 0; x < kernels.size(); ++x) {
          ASSERT_EQ(Bits(outs[x][1 + i * ldc + j]), Bits(before))
              << kernels[x].Name() << " wrote past column " << c.n;
        }
        continue;
      }
      const float start = c.accumulate ? before : 0.0f;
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
      for (size_t x = 0; x < kernels.size(); ++x) {
        const float got = outs[x][1 + i * ldc + j];
        ASSERT_LE(std::fabs(got - exact), tolerance)
            << kernels[x].Name() << " row " << i << " column " << j;
        ASSERT_EQ(Bits(got), Bits(chain)) << kernels[x].Name() << " row " << i << " column " << j;
      }
    }
  }
  for (size_t x = 1; x < kernels.size(); ++x) {
    ASSERT_TRUE(std::memcmp(outs[x].data(), outs[0].data(), outs[0].size() * sizeof(float)) == 0)
        << kernels[x].Name() << " and " << kernels[0].Name() << " differ";
  }
}

TEST(FewRowGemm, MatchesAPlainSumOnEachInstructionSet) {
  const std::vector<Kernel> kernels = EachKernelOnce();
  std::string covered;
  for (const Kernel& k : kernels) covered += (covered.empty() ? "" : ", ") + k.Name();
  std::printf("few-row kernels: %s\n", covered.c_str());
  ::testing::Test::RecordProperty("few_row_kernels", covered);

  std::vector<Case> cases;
  for (int64_t m = 1; m <= 60; ++m) cases.push_back({m, 48, 37, 0, 0, 0, false});
  for (int64_t n : {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 200}) {
    cases.push_back({50, n, 70, 0, 0, 0, false});
  }
  for (int64_t k : {0, 1, 255, 256, 257, 511, 615}) cases.push_back({7, 80, k, 0, 0, 0, false});
  cases.push_back({50, 130, 300, 3, 5, 7, false});  // unaligned leading dimensions
  cases.push_back({11, 64, 513, 1, 0, 2, true});    // adding to C, across depth blocks
  cases.push_back({13, 70, 300, 1, 3, 5, true});    // adding to C at row and column edges
  cases.push_back({99, 96, 260, 0, 0, 0, true});    // the most rows a few-row product has
  // FFNN's tiles: 50 frames by 128 columns of weights whose rows are as
  // long as the layer's output, at each depth (layers 2-3 and layer 4
  // share depth 2048).
  cases.push_back({50, 128, 615, 0, 2048 - 128, 2048 - 128, false});   // layer 1
  cases.push_back({50, 128, 2048, 0, 2048 - 128, 0, false});           // layers 2-3
  cases.push_back({50, 128, 2048, 0, 1024 - 128, 1024 - 128, false});  // layer 4

  Scratch scratch;
  for (const Case& c : cases) Check(kernels, c, scratch);
}

// The emulated kernels' aligned loads and stores are checked on every run;
// here both run, so that the 16- and 32-wide strips are checked on every
// processor, at the shapes that move the most addresses: row, column and
// depth edges, rows unaligned, adding to C.
TEST(FewRowGemm, EmulatedKernelsAlignWhatTheyLoadAndStoreAligned) {
  const std::vector<Kernel> kernels = {{FewRowIsa::kAvx2, true}, {FewRowIsa::kAvx512, true}};
  const Case cases[] = {
      {1, 1, 1, 0, 0, 0, false},     {12, 79, 37, 1, 1, 1, false},
      {7, 200, 257, 3, 5, 7, false}, {16, 33, 300, 1, 2, 3, true},
  };
  Scratch scratch;
  for (const Case& c : cases) Check(kernels, c, scratch);
}

// (1 + 2^-23)^2 = 1 + 2^-22 + 2^-46. Fused with -(1 + 2^-22), that leaves
// 2^-46; rounded first, the product is 1 + 2^-22 and the sum is zero. The
// step comes right away when adding to C, and otherwise after a first step
// that sets the sum to -(1 + 2^-22), in the same depth block or the next.
TEST(FewRowGemm, EveryStepIsOneFusedMultiplyAdd) {
  const float u = 1.0f + std::ldexp(1.0f, -23), v = -(1.0f + std::ldexp(1.0f, -22));
  const float want = std::ldexp(1.0f, -46);
  struct Step {
    bool accumulate;
    int64_t k;
  };
  const Step steps[] = {{true, 1}, {false, 2}, {false, 257}};
  // Two full row blocks and an edge; full strips of both widths and a tail.
  const int64_t m = 12, n = 80;
  Scratch scratch;
  for (const Kernel& kernel : EveryKernel()) {
    for (const Step& s : steps) {
      SCOPED_TRACE(::testing::Message() << kernel.Name() << " k=" << s.k
                                        << (s.accumulate ? " accumulate" : ""));
      // Row l of B is u where A's column l is u, 1 where it is v, else 0.
      std::vector<float> a(m * s.k, 0.0f), b(s.k * n, 0.0f), c(m * n, s.accumulate ? v : 0.0f);
      for (int64_t i = 0; i < m; ++i) {
        if (!s.accumulate) a[i * s.k] = v;
        a[i * s.k + s.k - 1] = u;
      }
      if (!s.accumulate) std::fill(b.begin(), b.begin() + n, 1.0f);
      std::fill(b.end() - n, b.end(), u);
      kernel.Run(m, n, s.k, a.data(), s.k, b.data(), n, s.accumulate, c.data(), n, scratch.data);
      int64_t wrong = 0, first = -1;
      for (int64_t e = 0; e < m * n; ++e) {
        if (Bits(c[e]) != Bits(want) && wrong++ == 0) first = e;
      }
      EXPECT_EQ(wrong, 0) << "of " << m * n << "; first at row " << first / n << " column "
                          << first % n << ": " << (first < 0 ? want : c[first]) << " for " << want;
    }
  }
}

// Where a block of C is smaller than the micro-kernel's, the kernel works on
// a full-sized copy and reads all of it; lanes the copy does not fill must
// hold numbers, not whatever the stack held (here signalling NaNs, which
// raise FE_INVALID when added).
TEST(FewRowGemm, EdgeBlocksReadOnlyDefinedLanes) {
  {
    volatile float snan;
    const uint32_t bits = 0x7fa00000u;
    std::memcpy(const_cast<float*>(&snan), &bits, sizeof bits);
    std::feclearexcept(FE_ALL_EXCEPT);
    volatile float sum = std::fma(0.0f, 0.0f, snan);
    (void)sum;
    ASSERT_TRUE(std::fetestexcept(FE_INVALID) != 0)
        << "a signalling NaN does not raise FE_INVALID here: this test would see nothing";
  }
  const Case cases[] = {
      {3, 9, 5, 0, 0, 0, true},    // one block, short in both directions
      {4, 128, 1, 0, 0, 0, true},  // short in rows only
      {7, 40, 20, 1, 2, 3, true},  // a row edge, and a column tail of either strip width
  };
  Scratch scratch;
  for (const Case& c : cases) Check(EveryKernel(), c, scratch);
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
