// A host that loads the library, runs a voice and unloads it again, over and
// over: each cycle must give back what it took. A program of its own, since
// the other test programs keep the library loaded for their whole run.
//
// What a cycle may keep is judged where the library decides it: the heap
// blocks still in use and the mappings of the process. Resident memory says
// as much only once the C allocator's own choices are taken out. glibc
// raises its mmap threshold to the size of each large block given back, so
// after the first Finalize an instance's buffers come from the heap, where
// freed memory stays resident at a level that depends on the heap's layout
// (+22 to +40 MiB after 200 cycles on two machines, with nothing lost).
// This program fixes the threshold before the first cycle, as any host may;
// then every large block goes back to the system at Finalize, and resident
// memory is flat too.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "orvane2/orvane2.h"
#include "support/synthetic.h"
#include "tests/test_support.h"

namespace orvane2 {
namespace testing {
namespace {

constexpr int kMmapThreshold = 128 * 1024;  // glibc's own starting value

// What the process holds at one moment.
struct Footprint {
  int64_t heap_bytes = 0;  // blocks in use, from the heap or mapped alone
  int64_t mappings = 0;    // lines of /proc/self/maps
  double resident_mib = 0;
};

Footprint Measure() {
  Footprint f;
  f.heap_bytes = HeapBytesInUse();
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) ++f.mappings;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    long size = 0, resident = 0;
    if (std::fscanf(statm, "%ld %ld", &size, &resident) == 2) {
      f.resident_mib = static_cast<double>(resident) * sysconf(_SC_PAGESIZE) / (1 << 20);
    }
    std::fclose(statm);
  }
  return f;
}

// Whether any mapping of the process comes from the file at `path`.
bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) {
      return true;
    }
  }
  return false;
}

// One cycle: dlopen, Initialize, an FFNN run into `out`, Finalize, dlclose;
// afterwards the library must be gone from the process.
void Cycle(const std::string& library, const std::vector<float>& in, std::vector<float>* out) {
  void* dl = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(dl, nullptr) << dlerror();
  using InitializeFn = int32_t (*)(int32_t, char*);
  using FinalizeFn = void (*)(void*);
  using RunFn = int32_t (*)(void*, const float*, float*);
  const auto initialize = reinterpret_cast<InitializeFn>(dlsym(dl, "Initialize"));
  const auto finalize = reinterpret_cast<FinalizeFn>(dlsym(dl, "Finalize"));
  const auto run_ffnn = reinterpret_cast<RunFn>(dlsym(dl, "RunFFNN"));
  ASSERT_TRUE(initialize != nullptr && finalize != nullptr && run_ffnn != nullptr);

  char token[ORVANE2_TOKEN_BYTES];
  ASSERT_EQ(initialize(2, token), 1);
  void* const handle = orvane2_handle_from_token(token);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(run_ffnn(handle, in.data(), out->data()), 1);
  finalize(handle);

  ASSERT_EQ(dlclose(dl), 0) << dlerror();
  void* still = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (still != nullptr) dlclose(still);
  ASSERT_EQ(still, nullptr) << "the library stays loaded after its last dlclose";
  ASSERT_FALSE(Mapped(library)) << "part of the library stays mapped after its last dlclose";
}

TEST(ReloadTest, LoadRunUnloadCyclesGiveBackWhatTheyTake) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps what it knew of an unloaded library (its symbols,
  // the state of its atomics) when the next load maps it at the same place.
  GTEST_SKIP() << "ThreadSanitizer does not follow a library that is unloaded and loaded again";
#endif
  // Under AddressSanitizer the heap is the sanitizer's: mallopt does
  // nothing, mallinfo2 does not see its blocks, and freed memory waits in
  // its quarantine. Its leak check at exit judges the heap there.
  const bool judge_memory = !ORVANE2_UNDER_SANITIZER;
  if (judge_memory) {
    ASSERT_EQ(mallopt(M_MMAP_THRESHOLD, kMmapThreshold), 1);
  }

  char resolved[PATH_MAX];
  ASSERT_NE(realpath(ORVANE2_LIBRARY_PATH, resolved), nullptr) << ORVANE2_LIBRARY_PATH;
  const std::string library = resolved;

  std::vector<float> in(ORVANE2_FFNN_INPUT_FLOATS);
  synthetic::FillOrdinaryInput(in.data(), 50, 615, 17);
  std::vector<float> first(ORVANE2_FFNN_OUTPUT_FLOATS), out(ORVANE2_FFNN_OUTPUT_FLOATS);

  // The first cycles settle what the process keeps whatever the library
  // does: the allocator's arenas, the loader's caches, the C library's
  // cache of thread stacks.
  constexpr int kSettling = 10, kCycles = 200;
  Footprint settled;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_NO_FATAL_FAILURE(Cycle(library, in, cycle == 0 ? &first : &out));
    if (cycle > 0) {
      ASSERT_EQ(std::memcmp(first.data(), out.data(), first.size() * sizeof(float)), 0);
    }
    if (cycle + 1 == kSettling) settled = Measure();
  }
  const Footprint last = Measure();
  const int64_t heap_growth = last.heap_bytes - settled.heap_bytes;
  const int64_t mapping_growth = last.mappings - settled.mappings;
  const double resident_growth = last.resident_mib - settled.resident_mib;
  std::printf(
      "after %d cycles, since cycle %d: heap in use %+lld bytes, mappings %+lld, "
      "resident %+.1f MiB\n",
      kCycles, kSettling, static_cast<long long>(heap_growth),
      static_cast<long long>(mapping_growth), resident_growth);
  if (!judge_memory) return;

  const int kJudged = kCycles - kSettling;
  // The loader's own bookkeeping of 190 loads adds 5-8 KB here (+4.6 to
  // +8.4 KB, in steps of a few hundred bytes, the same with the previous
  // version of the library). 16 KB leaves twice that, and is still less
  // than the smallest block of an instance (FFNN's 8-entry buffer table, an
  // 80-byte chunk) lost once per cycle: 190 x 80 = 15.2 KB on top of the
  // loader's part.
  constexpr int64_t kHeapBound = 16 * 1024;
  EXPECT_LT(heap_growth, kHeapBound) << "heap blocks kept over " << kJudged << " cycles";
  // The mappings see what the heap does not: a thread left running (its
  // stack and guard page), a file or a library kept mapped, memory the
  // library maps itself. (Large heap blocks are mappings too, but adjacent
  // ones merge into one line; the heap count judges those.) The count
  // moved by none here; a few lines of slack take a stack cache that
  // settles later.
  constexpr int64_t kMappingBound = 4;
  EXPECT_LE(mapping_growth, kMappingBound) << "mappings kept over " << kJudged << " cycles";
  // With the threshold fixed, an instance's buffers (some 40 MiB) leave the
  // process at Finalize; resident memory moved by less than 0.1 MiB here.
  // Losing them even once would pass this bound; losing a quarter of them
  // every cycle would not.
  constexpr double kResidentBoundMiB = 16;
  EXPECT_LT(resident_growth, kResidentBoundMiB) << "resident memory over " << kJudged << " cycles";
}

}  // namespace
}  // namespace testing
}  // namespace orvane2
