// Initialize when the system refuses to start one of the pool's threads (a
// process at its thread limit). This program replaces pthread_create with
// one that fails with EAGAIN on a chosen call, so no special user or limit
// is needed; it is a program of its own so that nothing else runs under it.

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "orvane2/orvane2.h"
#include "tests/exports_library.h"

namespace {

// The call that fails, counted from when it is set: 1 fails the next call,
// 0 fails none.
std::atomic<int> failing_call{0};

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

// Visible, so that the C++ runtime's own calls bind to it.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                                     const pthread_attr_t* attr,
                                                                     void* (*start)(void*),
                                                                     void* arg) {
  static const CreateFn real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  int n = failing_call.load();
  while (n > 0 && !failing_call.compare_exchange_weak(n, n - 1)) {
  }
  if (n == 1) return EAGAIN;
  return real(thread, attr, start, arg);
}

namespace orvane2 {
namespace testing {
namespace {

// A hang is the fault this program looks for; it must end as a failure.
// Each call into the library has a minute of its own, however long the whole
// test takes on a slow or loaded machine.
std::atomic<const char*> pending_call{""};

void OnAlarm(int) {
  const char* const call = pending_call.load();
  static const char kMessage[] = " did not return within a minute\n";
  (void)!write(2, call, std::strlen(call));
  (void)!write(2, kMessage, sizeof kMessage - 1);
  _exit(1);
}

class CallDeadline {
 public:
  explicit CallDeadline(const char* call) {
    pending_call.store(call);
    alarm(60);
  }
  ~CallDeadline() { alarm(0); }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;
};

class ThreadStartFailureTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    signal(SIGALRM, OnAlarm);
  }
  void TearDown() override {
    alarm(0);
    failing_call.store(0);
  }

  // Initialize + one FFNN run + Finalize, all of which must work.
  void InstanceWorks(int32_t thread_count) {
    void* handle = nullptr;
    {
      const CallDeadline deadline("Initialize");
      handle = NewInstance(thread_count);
    }
    ASSERT_NE(handle, nullptr);
    const NetworkCase& ffnn = kNetworkCases[0];
    const std::vector<float> in = Input(ffnn, 3);
    std::vector<float> out(ffnn.output_floats);
    {
      const CallDeadline deadline("RunFFNN");
      EXPECT_EQ(lib_->run_ffnn(handle, in.data(), out.data()), 1);
    }
    const CallDeadline deadline("Finalize");
    lib_->finalize(handle);
  }
};

// Initialize(4) with start `failing` refused; true when it returned 0 and
// left the token untouched.
bool FailedInitialize(const Library* lib, int failing) {
  unsigned char token[ORVANE2_TOKEN_BYTES];
  std::memset(token, 0xCD, sizeof token);
  failing_call.store(failing);
  int32_t result;
  {
    const CallDeadline deadline("Initialize");
    result = lib->initialize(4, reinterpret_cast<char*>(token));
  }
  const int calls_left = failing_call.exchange(0);
  EXPECT_EQ(calls_left, 0) << "Initialize stopped before the refused start";
  for (unsigned char b : token) {
    if (b != 0xCD) return false;
  }
  return result == 0;
}

// The first, a middle and the last worker of four fail to start in turn.
// Each time Initialize returns 0 with the token untouched, no thread of the
// attempt is left, and the next Initialize works. Repeated, the attempts do
// not make the heap grow: the allocator's per-thread caches move its count
// by some hundreds of bytes either way, while a block lost per attempt, even
// the smallest, adds at least 16 bytes 256 times.
TEST_F(ThreadStartFailureTest, FailedStartReturnsZeroAndLeavesNothing) {
  InstanceWorks(4);  // first-use statics are made outside the count
  // Its threads may still be leaving; they count as earlier ones.
  const std::set<int> before = ThreadIds();
  auto none_left = [&before](const std::set<int>& ids) { return NotIn(ids, before).empty(); };
  for (int failing = 1; failing <= 4; ++failing) {
    SCOPED_TRACE(::testing::Message() << "start " << failing << " of 4 fails");
    EXPECT_TRUE(FailedInitialize(lib_, failing));
    ASSERT_EQ(NotIn(SettledThreadIds(none_left), before).size(), 0u)
        << "threads of the failed attempt are still running";

    const size_t heap_before = mallinfo2().uordblks;
    for (int attempt = 0; attempt < 256; ++attempt) {
      ASSERT_TRUE(FailedInitialize(lib_, failing)) << "attempt " << attempt;
    }
    const size_t heap_after = mallinfo2().uordblks;
    EXPECT_LT(heap_after, heap_before + 4096) << "the heap grew by " << heap_after - heap_before;

    InstanceWorks(4);
    ASSERT_EQ(NotIn(SettledThreadIds(none_left), before).size(), 0u) << "threads outlived Finalize";
  }
}

}  // namespace
}  // namespace testing
}  // namespace orvane2
