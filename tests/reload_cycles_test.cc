// A host that loads the library, runs a voice and unloads it again, over and
// over: each cycle must give back what it took. A program of its own, since
// the other test programs keep the library loaded for their whole run.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "orvane2/orvane2.h"
#include "orvane2/orvane2.h"
#include "support/synthetic.h"
#include "tests/test_support.h"

namespace orvane2 {
namespace testing {
namespace {

// Resident memory of this process now, in MiB.
double ResidentMiB() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  long size = 0, resident = 0;
  const int read = std::fscanf(statm, "%ld %ld", &size, &resident);
  std::fclose(statm);
  if (read != 2) return -1;
  return static_cast<double>(resident) * sysconf(_SC_PAGESIZE) / (1 << 20);
}

// One cycle: dlopen, Initialize, an FFNN run into `out`, Finalize, dlclose;
// afterwards the library must be gone from the process.
void Cycle(const std::vector<float>& in, std::vector<float>* out) {
  void* dl = dlopen(ORVANE2_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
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
  void* still = dlopen(ORVANE2_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (still != nullptr) dlclose(still);
  ASSERT_EQ(still, nullptr) << "the library stays loaded after its last dlclose";
}

TEST(ReloadTest, LoadRunUnloadCyclesKeepMemoryBounded) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps what it knew of an unloaded library (its symbols,
  // the state of its atomics) when the next load maps it at the same place.
  GTEST_SKIP() << "ThreadSanitizer does not follow a library that is unloaded and loaded again";
#endif
  std::vector<float> in(ORVANE2_FFNN_INPUT_FLOATS);
  synthetic::FillOrdinaryInput(in.data(), 50, 615, 17);
  std::vector<float> first(ORVANE2_FFNN_OUTPUT_FLOATS), out(ORVANE2_FFNN_OUTPUT_FLOATS);

  // The first cycles settle what the process keeps whatever the library
  // does (the allocator's arenas, the loader's caches).
  constexpr int kSettling = 10, kCycles = 200;
  double settled = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_NO_FATAL_FAILURE(Cycle(in, cycle == 0 ? &first : &out));
    if (cycle > 0) {
      ASSERT_EQ(std::memcmp(first.data(), out.data(), first.size() * sizeof(float)), 0);
    }
    if (cycle + 1 == kSettling) settled = ResidentMiB();
  }
  const double growth = ResidentMiB() - settled;
  std::printf("resident memory after %d cycles: %+.1f MiB since cycle %d\n", kCycles, growth,
              kSettling);
  // One instance's buffers alone are about 40 MiB; a cycle that loses as
  // much as a few hundred bytes above them keeps that much each time. Under
  // a sanitizer, freed memory waits in its quarantine and resident memory
  // says nothing; AddressSanitizer's leak check at exit stands in.
  if (!ORVANE2_UNDER_SANITIZER) {
    EXPECT_LT(growth, 32.0);
  }
}

}  // namespace
}  // namespace testing
}  // namespace orvane2
