// A run of any network on a built voice allocates nothing and reads its
// weights where they are embedded. The program replaces every heap entry
// point (the C allocator and all forms of operator new), so it is a program
// of its own: the counting would otherwise stand under every other test.
// Under a sanitizer, whose runtime owns the heap, it replaces nothing and
// skips its tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "networks/parameters.h"
#include "runtime/xla/gemm_kernel.h"
#include "runtime/xla/scratch.h"
#include "runtime/xla/tile_plan.h"
#include "support/synthetic.h"
#include "tests/test_support.h"
#include "voice/neural_voice.h"

// ---- Counting heap ----
//
// Each entry point forwards to glibc's own allocator; allocations and
// releases are counted only while `counting` is set, on every thread.

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
void __libc_free(void* p);
}

namespace {

std::atomic<bool> counting{false};
std::atomic<int64_t> allocations{0};
std::atomic<int64_t> releases{0};

inline void NoteAllocation() {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

inline void NoteRelease(void* p) {
  if (p != nullptr && counting.load(std::memory_order_relaxed)) {
    releases.fetch_add(1, std::memory_order_relaxed);
  }
}

#if !ORVANE2_UNDER_SANITIZER

void* NewOrThrow(size_t size) {
  NoteAllocation();
  void* p = __libc_malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AlignedNewOrThrow(size_t size, std::align_val_t alignment) {
  NoteAllocation();
  void* p = __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* NewOrNull(size_t size) noexcept {
  NoteAllocation();
  return __libc_malloc(size == 0 ? 1 : size);
}

void* AlignedNewOrNull(size_t size, std::align_val_t alignment) noexcept {
  NoteAllocation();
  return __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size);
}

void Release(void* p) noexcept {
  NoteRelease(p);
  __libc_free(p);
}

#endif  // !ORVANE2_UNDER_SANITIZER

}  // namespace

#if !ORVANE2_UNDER_SANITIZER

extern "C" {

void* malloc(size_t size) {
  NoteAllocation();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  NoteAllocation();
  return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size) {
  NoteAllocation();
  return __libc_realloc(p, size);
}

void* reallocarray(void* p, size_t count, size_t size) {
  NoteAllocation();
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(p, count * size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  NoteAllocation();
  return __libc_memalign(alignment, size);
}

void* memalign(size_t alignment, size_t size) {
  NoteAllocation();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  NoteAllocation();
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) {
    return EINVAL;
  }
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) {
  NoteAllocation();
  return __libc_valloc(size);
}

void* pvalloc(size_t size) {
  NoteAllocation();
  return __libc_pvalloc(size);
}

void free(void* p) { Release(p); }

}  // extern "C"

void* operator new(size_t size) { return NewOrThrow(size); }
void* operator new[](size_t size) { return NewOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return NewOrNull(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return NewOrNull(size); }
void* operator new(size_t size, std::align_val_t a) { return AlignedNewOrThrow(size, a); }
void* operator new[](size_t size, std::align_val_t a) { return AlignedNewOrThrow(size, a); }
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AlignedNewOrNull(size, a);
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AlignedNewOrNull(size, a);
}

void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }

#endif  // !ORVANE2_UNDER_SANITIZER

namespace orvane2 {
namespace {

// ---- Recording kernel ----
//
// It stands in for oneDNN's sgemm, which takes scratch memory of its own in
// every call; that scratch belongs to the kernel, not to the library, and is
// kept out of the count by never calling it. Nothing checks the values a run
// computes here, so the kernel does no arithmetic at all (CNN2 alone is some
// 14 G multiply-adds): it writes zeros where the product replaces C and
// leaves C as it is where the product would be added. What it does record
// is where each call read its weights (B): the whole span it reads must lie
// in the embedded block of the network that is running, or be a packed
// panel: at most one packing block long, from no more distinct blocks than
// the instance reserved (where packing is off, there are none). A copy of
// the parameters kept beyond a tile would show as many more places.

std::atomic<uintptr_t> block_begin{0}, block_end{0};
// The scratch sets of the instance under test.
std::atomic<const xla::cpu::ScratchSets*> instance_scratch{nullptr};
std::atomic<int64_t> kernel_calls{0};
std::atomic<int64_t> foreign_weights{0};
std::atomic<uintptr_t> first_foreign{0};
constexpr int kPanelPlaces = 256;
std::atomic<uintptr_t> panel_places[kPanelPlaces];
std::atomic<int64_t> panel_reads{0};

// Counts a distinct panel start once; true unless the table overflows.
bool RecordPanel(uintptr_t start) {
  for (auto& place : panel_places) {
    uintptr_t seen = place.load();
    if (seen == start) return true;
    if (seen == 0 && place.compare_exchange_strong(seen, start)) return true;
    if (seen == start) return true;
  }
  return false;
}

int64_t PanelPlaces() {
  int64_t n = 0;
  for (auto& place : panel_places) n += place.load() != 0;
  return n;
}

bool RecordingKernel(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float* a,
                     int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  kernel_calls.fetch_add(1, std::memory_order_relaxed);
  // B is k x n row-major, or n x k when transposed.
  const int64_t last = trans_b ? (n - 1) * ldb + (k - 1) : (k - 1) * ldb + (n - 1);
  const uintptr_t first_byte = reinterpret_cast<uintptr_t>(b);
  const uintptr_t end_byte = reinterpret_cast<uintptr_t>(b + last + 1);
  const bool in_block = first_byte >= block_begin.load() && end_byte <= block_end.load();
  const xla::cpu::ScratchSets* scratch = instance_scratch.load();
  const bool panel = !trans_b && ldb == n && scratch != nullptr && scratch->Holds(b) &&
                     scratch->Holds(b + last);
  if (!in_block && panel && RecordPanel(first_byte)) {
    panel_reads.fetch_add(1, std::memory_order_relaxed);
  } else if (!in_block) {
    foreign_weights.fetch_add(1, std::memory_order_relaxed);
    uintptr_t none = 0;
    first_foreign.compare_exchange_strong(none, first_byte);
  }
  if (beta == 0.0f) {
    for (int64_t i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0f);
  }
  return true;
}

struct NetworkRun {
  const char* name;
  bool (NeuralVoice::*run)(const float*, float*);
  const float* block;
  size_t block_bytes;
  int64_t frames, features, outputs;
};

const NetworkRun kRuns[3] = {
    {"FFNN", &NeuralVoice::RunFFNN, orvane2_ffnn_block, kFfnnBlockBytes, 50, 615, 50 * 1024},
    {"CNN1", &NeuralVoice::RunCNN1, orvane2_cnn1_block, kCnn1BlockBytes, 1000, 1030, 1000 * 6},
    {"CNN2", &NeuralVoice::RunCNN2, orvane2_cnn2_block, kCnn2BlockBytes, 800, 1036, 800 * 71},
};

class NoAllocationTest : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override {
    if (ORVANE2_UNDER_SANITIZER) GTEST_SKIP() << "the sanitizer's runtime owns the heap";
    xla::cpu::SetGemmKernelForTesting(&RecordingKernel);
  }
  void TearDown() override {
    counting.store(false);
    xla::cpu::SetGemmKernelForTesting(nullptr);
  }
};

// Everything a run touches is made before the counted window: the voice, the
// caller's arrays. Each network runs once inside it, with no warm-up run.
TEST_P(NoAllocationTest, RunsAllocateNothingAndReadWeightsInPlace) {
  const int32_t thread_count = GetParam();
  NeuralVoice voice(thread_count);
  ASSERT_NE(voice.pool, nullptr);
  ASSERT_NE(voice.network, nullptr);
  instance_scratch.store(&voice.pool->pool.runtime().scratch);

  std::vector<float> inputs[3], outputs[3];
  for (int i = 0; i < 3; ++i) {
    const NetworkRun& net = kRuns[i];
    inputs[i].resize(net.frames * net.features);
    synthetic::FillOrdinaryInput(inputs[i].data(), net.frames, net.features, 21 + i);
    outputs[i].resize(net.outputs);
  }

  struct Tally {
    bool ok;
    int64_t allocations, releases, calls, foreign;
    uintptr_t first_foreign;
    int64_t panel_reads, panel_places;
  } tally[3];
  for (int i = 0; i < 3; ++i) {
    const NetworkRun& net = kRuns[i];
    block_begin.store(reinterpret_cast<uintptr_t>(net.block));
    block_end.store(reinterpret_cast<uintptr_t>(net.block) + net.block_bytes);
    allocations.store(0);
    releases.store(0);
    kernel_calls.store(0);
    foreign_weights.store(0);
    first_foreign.store(0);
    panel_reads.store(0);
    for (auto& place : panel_places) place.store(0);
    counting.store(true);
    const bool ok = (voice.*net.run)(inputs[i].data(), outputs[i].data());
    counting.store(false);
    tally[i] = {ok,
                allocations.load(),
                releases.load(),
                kernel_calls.load(),
                foreign_weights.load(),
                first_foreign.load(),
                panel_reads.load(),
                PanelPlaces()};
  }

  for (int i = 0; i < 3; ++i) {
    const NetworkRun& net = kRuns[i];
    const Tally& t = tally[i];
    SCOPED_TRACE(::testing::Message() << net.name << " on " << thread_count << " threads");
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.allocations, 0);
    EXPECT_EQ(t.releases, 0);
    EXPECT_GT(t.calls, 0) << "the kernel was not reached";
    EXPECT_EQ(t.foreign, 0) << "of " << t.calls << " products read weights outside the block ["
                            << static_cast<const void*>(net.block) << ", +" << net.block_bytes
                            << "), the first at " << reinterpret_cast<const void*>(t.first_foreign);
    const xla::cpu::Kernels& kernels = xla::cpu::ProcessKernels();
    if (kernels.onednn && !kernels.avx512) {
      EXPECT_LE(t.panel_places, xla::cpu::ScratchSetsFor(thread_count));
      // CNN2's 1,024-filter convolutions are cut into narrower tiles.
      if (i == 2) {
        EXPECT_GT(t.panel_reads, 0) << "no panel was packed";
      }
    } else {
      EXPECT_EQ(t.panel_reads, 0) << "weights packed where panels are read in place";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, NoAllocationTest, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return std::to_string(info.param) + "Threads";
                         });

// FFNN's products run on the library's own few-row kernel, whose copies go
// into the instance's scratch: with that kernel really running (no stand-in
// kernel), a first FFNN run allocates nothing at all.
TEST(FewRowKernelTest, FfnnRunAllocatesNothing) {
  if (ORVANE2_UNDER_SANITIZER) GTEST_SKIP() << "the sanitizer's runtime owns the heap";
  if (xla::cpu::ProcessKernels().few_rows == xla::cpu::FewRowIsa::kNone) {
    GTEST_SKIP() << "no few-row kernel under this kernel choice or instruction set";
  }
  for (int32_t threads : {1, 3}) {
    NeuralVoice voice(threads);
    ASSERT_NE(voice.network, nullptr);
    std::vector<float> input(50 * 615), output(50 * 1024);
    synthetic::FillOrdinaryInput(input.data(), 50, 615, 4);
    allocations.store(0);
    releases.store(0);
    counting.store(true);
    const bool ok = voice.RunFFNN(input.data(), output.data());
    counting.store(false);
    EXPECT_TRUE(ok);
    EXPECT_EQ(allocations.load(), 0) << threads << " threads";
    EXPECT_EQ(releases.load(), 0) << threads << " threads";
  }
}

// The counting itself: an allocation by each route the library could take,
// from this program or from inside a shared library, is seen. The pointers
// escape through `sink` so that the compiler cannot drop the pairs.
void* volatile sink;

TEST(CountingHeapTest, SeesEveryRoute) {
  if (ORVANE2_UNDER_SANITIZER) GTEST_SKIP() << "the sanitizer's runtime owns the heap";
  auto counted = [](auto allocate_and_release) {
    allocations.store(0);
    counting.store(true);
    allocate_and_release();
    counting.store(false);
    return allocations.load();
  };
  EXPECT_EQ(counted([] { delete static_cast<int*>(sink = new int(1)); }), 1);
  EXPECT_EQ(counted([] { delete[] static_cast<float*>(sink = new float[8]); }), 1);
  EXPECT_EQ(counted([] {
              sink = ::operator new (64, std::align_val_t{64});
              ::operator delete (sink, std::align_val_t{64});
            }),
            1);
  EXPECT_EQ(counted([] { std::free(sink = std::malloc(8)); }), 1);
  EXPECT_EQ(counted([] { std::free(sink = std::calloc(2, 8)); }), 1);
  EXPECT_EQ(counted([] { std::free(sink = std::aligned_alloc(64, 64)); }), 1);
  EXPECT_EQ(counted([] { std::free(sink = strdup("inside libc")); }), 1);
  EXPECT_EQ(counted([] {
              FloatVector v(16);
              sink = v.data();
            }),
            1);
}

}  // namespace
}  // namespace orvane2
