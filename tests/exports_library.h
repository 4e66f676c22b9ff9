#pragma once
// The built library as a host sees it: loaded once with dlopen, its six
// entry points resolved, instances created and released through the token.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace orvane2 {
namespace testing {

using InitializeFn = int32_t (*)(int32_t, char*);
using FinalizeFn = void (*)(void*);
using RunFn = int32_t (*)(void*, const float*, float*);

struct Library {
  void* dl = nullptr;
  InitializeFn initialize = nullptr;
  FinalizeFn finalize = nullptr;
  RunFn run_ffnn = nullptr;
  RunFn run_cnn1 = nullptr;
  RunFn run_cnn2 = nullptr;
  RunFn run_durnn = nullptr;
};

// One network as the tests drive it.
struct NetworkCase {
  const char* name;
  RunFn Library::*run;
  int64_t frames;
  size_t input_floats;
  size_t output_floats;
};
extern const NetworkCase kNetworkCases[3];  // FFNN, CNN1, CNN2

// Fixture: the library stays loaded for the whole program; a failure to load
// it fails every test that uses it.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Initialize + token read back; null (with a test failure) when either fails.
  void* NewInstance(int32_t thread_count);

  // Deterministic input of a network's size.
  static std::vector<float> Input(const NetworkCase& net, uint64_t seed);

  const Library* lib_ = nullptr;
};

// Releases an instance at the end of a scope.
class ScopedInstance {
 public:
  ScopedInstance(const Library* lib, void* handle) : lib_(lib), handle_(handle) {}
  ~ScopedInstance() {
    if (handle_ != nullptr) lib_->finalize(handle_);
  }
  ScopedInstance(const ScopedInstance&) = delete;
  ScopedInstance& operator=(const ScopedInstance&) = delete;
  void* get() const { return handle_; }

 private:
  const Library* lib_;
  void* handle_;
};

// Ids of this process's threads right now (entries of /proc/self/task).
std::set<int> ThreadIds();

// The ids in `ids` that `earlier` does not hold.
std::set<int> NotIn(const std::set<int>& ids, const std::set<int>& earlier);

// This process's thread ids once `settled` holds for them, or as they are
// after a minute without. A thread stays listed for a moment after
// pthread_join has returned on it (the kernel wakes the joiner before the
// thread has left its group), longer on a loaded machine; the wait is for
// that, and the minute only ends it for a thread that never leaves. Ids
// rather than a count: a thread of an earlier test that is still leaving
// must not count as one of the threads under test.
std::set<int> SettledThreadIds(const std::function<bool(const std::set<int>&)>& settled);

}  // namespace testing
}  // namespace orvane2
