// The six entry points as a host calls them: what the library exports, how
// each entry treats bad arguments, the exact extent of the copies, and the
// independence of runs and instances.

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "orvane2/orvane2.h"
#include "tests/exports_library.h"
#include "tests/test_support.h"

namespace orvane2 {
namespace testing {
namespace {

// A NaN payload no network produces: a float still holding it was not written.
constexpr uint32_t kSentinelBits = 0x7FBADBADu;

float Sentinel() {
  float f;
  std::memcpy(&f, &kSentinelBits, sizeof f);
  return f;
}

bool AllSentinel(const float* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (Bits(p[i]) != kSentinelBits) return false;
  }
  return true;
}

bool NoneSentinel(const float* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (Bits(p[i]) == kSentinelBits) return false;
  }
  return true;
}

// Floats placed so that their first or their last element touches an
// inaccessible page: a read outside the array faults instead of passing
// unnoticed.
class FencedFloats {
 public:
  enum class Edge { kStart, kEnd };

  FencedFloats(size_t count, Edge edge) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = count * sizeof(float);
    const size_t inner = (bytes + page - 1) / page * page;
    size_ = inner + 2 * page;
    void* p = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<char*>(p);
    mprotect(base_ + page, inner, PROT_READ | PROT_WRITE);
    data_ = reinterpret_cast<float*>(edge == Edge::kStart ? base_ + page
                                                          : base_ + page + inner - bytes);
  }
  ~FencedFloats() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  float* data() const { return data_; }

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
  float* data_ = nullptr;
};

TEST(ExportsSymbolsTest, LibraryExportsExactlyTheSixEntryPoints) {
  const std::string command = std::string("nm -D --defined-only '") + ORVANE2_LIBRARY_PATH + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    char address[64], type[8], name[4000];
    if (std::sscanf(line, "%63s %7s %3999s", address, type, name) == 3) names.insert(name);
  }
  ASSERT_EQ(pclose(pipe), 0) << command;
  const std::set<std::string> expected = {"Initialize", "Finalize", "RunFFNN",
                                          "RunCNN1",    "RunCNN2",  "RunDURNN"};
  EXPECT_EQ(names, expected);
}

using ExportsTest = LibraryTest;

TEST_F(ExportsTest, NullHandleIsRefusedWithoutTouchingOutput) {
  std::vector<float> in(ORVANE2_CNN1_INPUT_FLOATS, 0.5f);
  std::vector<float> out(ORVANE2_CNN2_OUTPUT_FLOATS, Sentinel());
  for (RunFn run : {lib_->run_ffnn, lib_->run_cnn1, lib_->run_cnn2, lib_->run_durnn}) {
    EXPECT_EQ(run(nullptr, in.data(), out.data()), 0);
  }
  EXPECT_TRUE(AllSentinel(out.data(), out.size()));
  lib_->finalize(nullptr);
}

// Refused creations must leave no instance behind: no token, no thread.
TEST_F(ExportsTest, InitializeRefusesBadThreadCountsAndNullToken) {
  const std::set<int> before = ThreadIds();
  for (int32_t count : {0, -1, std::numeric_limits<int32_t>::min(), ORVANE2_MAX_THREADS + 1,
                        1 << 16, std::numeric_limits<int32_t>::max()}) {
    char token[ORVANE2_TOKEN_BYTES + 8];
    std::memset(token, 0xCD, sizeof token);
    EXPECT_EQ(lib_->initialize(count, token), 0) << "thread count " << count;
    for (size_t i = 0; i < sizeof token; ++i) {
      ASSERT_EQ(static_cast<unsigned char>(token[i]), 0xCD) << "thread count " << count;
    }
  }
  EXPECT_EQ(lib_->initialize(1, nullptr), 0);
  const std::set<int> left =
      NotIn(SettledThreadIds([&](const std::set<int>& ids) { return NotIn(ids, before).empty(); }),
            before);
  EXPECT_TRUE(left.empty()) << left.size() << " threads of refused calls are still running";
}

// Whether this process may start `count` more threads at once. A limit below
// the library's bound (RLIMIT_NPROC, a container's pids.max) is the
// machine's; Initialize must then fail, and does, cleanly.
bool CanStartThreads(int count) {
  std::mutex mutex;
  std::condition_variable wake;
  bool go = false;
  std::vector<std::thread> threads;
  bool started = true;
  try {
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&] {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return go; });
      });
    }
  } catch (const std::system_error&) {
    started = false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  wake.notify_all();
  for (std::thread& t : threads) t.join();
  return started;
}

// An instance has exactly the threads it was asked for, a small count or the
// bound itself; it runs a network, and all its threads end with Finalize.
TEST_F(ExportsTest, InstanceThreadsStartWithInitializeAndEndWithFinalize) {
  const NetworkCase& ffnn = kNetworkCases[0];
  const std::vector<float> in = Input(ffnn, 5);
  // The bound comes last, so that skipping it skips nothing else.
  for (const int32_t count : {4, ORVANE2_MAX_THREADS}) {
    SCOPED_TRACE(::testing::Message() << count << " threads");
    // ThreadSanitizer takes most of a minute over a thousand threads and
    // starts a thread of its own meanwhile.
    if (ORVANE2_UNDER_SANITIZER && count == ORVANE2_MAX_THREADS) {
      GTEST_SKIP() << "a thousand threads under a sanitizer's runtime";
    }
    // ThreadSanitizer starts a thread of its own with the process's first
    // thread: one started and joined here makes sure it is counted before.
    std::thread([] {}).join();
    const std::set<int> before = ThreadIds();
    ASSERT_FALSE(before.empty());
    char token[ORVANE2_TOKEN_BYTES];
    if (lib_->initialize(count, token) != 1) {
      if (!CanStartThreads(count)) {
        GTEST_SKIP() << "a limit on threads here keeps any process from starting " << count
                     << " more";
      }
      FAIL() << "Initialize(" << count << ") failed";
    }
    void* handle = orvane2_handle_from_token(token);
    ASSERT_NE(handle, nullptr);
    const std::set<int> started =
        NotIn(SettledThreadIds([&](const std::set<int>& ids) {
                return NotIn(ids, before).size() == static_cast<size_t>(count);
              }),
              before);
    EXPECT_EQ(started.size(), static_cast<size_t>(count));
    std::vector<float> out(ffnn.output_floats);
    EXPECT_EQ(lib_->run_ffnn(handle, in.data(), out.data()), 1);
    lib_->finalize(handle);
    const std::set<int> left = NotIn(
        SettledThreadIds([&](const std::set<int>& ids) { return NotIn(ids, before).empty(); }),
        before);
    EXPECT_TRUE(left.empty()) << left.size() << " threads outlived Finalize";
  }
}

// Address space of this process now, from /proc/self/status.
uint64_t AddressSpaceBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// Initialize under a cap on address space, in a fresh process (the death-test
// child re-runs this test from the start, so no freed memory of earlier tests
// can serve the allocations). Exits 0 when the result is `expected` and a
// refused token stayed untouched.
void InitializeUnderCap(const Library* lib, uint64_t headroom, int32_t expected) {
  const uint64_t cap = AddressSpaceBytes() + headroom;
  const rlimit limit{cap, cap};
  if (cap == headroom || setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
  unsigned char token[ORVANE2_TOKEN_BYTES];
  std::memset(token, 0xCD, sizeof token);
  const int32_t result = lib->initialize(1, reinterpret_cast<char*>(token));
  if (result != expected) _exit(3);
  for (unsigned char b : token) {
    if (result == 0 && b != 0xCD) _exit(4);
  }
  _exit(0);
}

// Address space a thread started without attributes takes for its stack:
// the process's stack limit sets it (8 MiB by default, far more under
// `ulimit -s unlimited` or a raised limit).
uint64_t DefaultThreadStackBytes() {
  pthread_attr_t attr;
  size_t bytes = 0;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &bytes);
    pthread_attr_destroy(&attr);
  }
  return bytes;
}

// An instance whose buffers cannot be had is no instance: 0 and no token.
// The cap leaves room for the pool and its thread (Eigen's pool cannot report
// exhausted memory itself) and for the first networks, not for all three. With
// room for everything the same call succeeds. Both caps count the thread's
// stack on top, whatever size this machine gives it.
TEST_F(ExportsTest, InitializeFailsCleanlyWithoutMemory) {
  // A sanitizer's runtime reserves terabytes of shadow address space, and
  // AddressSanitizer's deadlocks once a cap makes its own mappings fail.
  if (ORVANE2_UNDER_SANITIZER) GTEST_SKIP() << "the sanitizer's runtime owns the address space";
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  constexpr uint64_t kMiB = 1 << 20;
  const uint64_t stack = DefaultThreadStackBytes();
  ASSERT_GT(stack, 0u);
  EXPECT_EXIT(InitializeUnderCap(lib_, stack + 12 * kMiB, 0), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(InitializeUnderCap(lib_, stack + 392 * kMiB, 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(ExportsTest, LiveInstanceRefusesNullArraysAndDurnn) {
  ScopedInstance voice(lib_, NewInstance(2));
  ASSERT_NE(voice.get(), nullptr);
  std::vector<float> in(ORVANE2_CNN1_INPUT_FLOATS, 0.5f);
  std::vector<float> out(ORVANE2_CNN2_OUTPUT_FLOATS, Sentinel());
  for (const NetworkCase& net : kNetworkCases) {
    RunFn run = lib_->*net.run;
    EXPECT_EQ(run(voice.get(), nullptr, out.data()), 0) << net.name;
    EXPECT_EQ(run(voice.get(), in.data(), nullptr), 0) << net.name;
  }
  EXPECT_EQ(lib_->run_durnn(voice.get(), in.data(), out.data()), 0);
  EXPECT_EQ(lib_->run_durnn(voice.get(), nullptr, nullptr), 0);
  EXPECT_TRUE(AllSentinel(out.data(), out.size()));
}

// Each network once: the input is read from its first float to its last and
// no further (fenced pages), every output float is written and none beyond
// (sentinels). Moving the input to another address changes no output bit.
TEST_F(ExportsTest, RunsCopyExactlyTheirArrays) {
  ScopedInstance voice(lib_, NewInstance(2));
  ASSERT_NE(voice.get(), nullptr);
  constexpr size_t kGuard = 64;
  for (const NetworkCase& net : kNetworkCases) {
    SCOPED_TRACE(net.name);
    RunFn run = lib_->*net.run;
    const std::vector<float> input = Input(net, 7);
    FencedFloats at_start(net.input_floats, FencedFloats::Edge::kStart);
    FencedFloats at_end(net.input_floats, FencedFloats::Edge::kEnd);
    ASSERT_NE(at_start.data(), nullptr);
    ASSERT_NE(at_end.data(), nullptr);
    std::memcpy(at_start.data(), input.data(), input.size() * sizeof(float));
    std::memcpy(at_end.data(), input.data(), input.size() * sizeof(float));

    std::vector<float> first(net.output_floats + 2 * kGuard, Sentinel());
    std::vector<float> second(net.output_floats + 2 * kGuard, Sentinel());
    ASSERT_EQ(run(voice.get(), at_start.data(), first.data() + kGuard), 1);
    ASSERT_EQ(run(voice.get(), at_end.data(), second.data() + kGuard), 1);

    EXPECT_TRUE(AllSentinel(first.data(), kGuard));
    EXPECT_TRUE(NoneSentinel(first.data() + kGuard, net.output_floats));
    EXPECT_TRUE(AllSentinel(first.data() + kGuard + net.output_floats, kGuard));
    EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(float)), 0);
  }
}

// Nothing a run leaves in the instance's buffers reaches the next run: an
// FFNN result survives another FFNN input and a CNN1 run in between, bit for
// bit, and releasing a second instance leaves the first one working.
TEST_F(ExportsTest, RunsAndInstancesAreIndependent) {
  const NetworkCase& ffnn = kNetworkCases[0];
  const NetworkCase& cnn1 = kNetworkCases[1];
  const std::vector<float> a = Input(ffnn, 1), b = Input(ffnn, 2), c = Input(cnn1, 3);
  std::vector<float> first(ffnn.output_floats), other(ffnn.output_floats),
      again(ffnn.output_floats), single(ffnn.output_floats), cnn_out(cnn1.output_floats);

  ScopedInstance voice(lib_, NewInstance(3));
  ASSERT_NE(voice.get(), nullptr);
  ASSERT_EQ(lib_->run_ffnn(voice.get(), a.data(), first.data()), 1);
  {
    ScopedInstance one_thread(lib_, NewInstance(1));
    ASSERT_NE(one_thread.get(), nullptr);
    ASSERT_NE(one_thread.get(), voice.get());
    ASSERT_EQ(lib_->run_ffnn(one_thread.get(), a.data(), single.data()), 1);
  }
  ASSERT_EQ(lib_->run_ffnn(voice.get(), b.data(), other.data()), 1);
  ASSERT_EQ(lib_->run_cnn1(voice.get(), c.data(), cnn_out.data()), 1);
  ASSERT_EQ(lib_->run_ffnn(voice.get(), a.data(), again.data()), 1);

  EXPECT_EQ(std::memcmp(first.data(), again.data(), first.size() * sizeof(float)), 0);
  EXPECT_NE(std::memcmp(first.data(), other.data(), first.size() * sizeof(float)), 0);

  // The products are divided by their shape alone, so a one-thread instance
  // gives the same bits.
  EXPECT_EQ(std::memcmp(first.data(), single.data(), first.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace testing
}  // namespace orvane2
