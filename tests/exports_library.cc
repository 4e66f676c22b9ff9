/*
 * Loads the library once with dlopen, resolves its six entry points into one shared Library, and
 * gives it to every test through the fixture's SetUp. NewInstance turns a successful Initialize
 * into a handle read back from the token. The thread-id helpers read /proc/self/task, so a test
 * compares id sets taken before and after a call.
 */
#include "tests/exports_library.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <thread>

#include <dirent.h>
#include <dlfcn.h>

#include "orvane2/orvane2.h"
#include "support/synthetic.h"

namespace orvane2 {
namespace testing {

// Input divides input_floats by frames to get the floats per frame, so each input size must be a
// whole multiple of its frame count, or the division drops the remainder.
const NetworkCase kNetworkCases[3] = {
    {"FFNN", &Library::run_ffnn, 50, ORVANE2_FFNN_INPUT_FLOATS, ORVANE2_FFNN_OUTPUT_FLOATS},
    {"CNN1", &Library::run_cnn1, 1000, ORVANE2_CNN1_INPUT_FLOATS, ORVANE2_CNN1_OUTPUT_FLOATS},
    {"CNN2", &Library::run_cnn2, 800, ORVANE2_CNN2_INPUT_FLOATS, ORVANE2_CNN2_OUTPUT_FLOATS},
};

namespace {

// Any text here marks the load as failed for the rest of the program.
std::string load_error;

template <typename Fn>
void Resolve(void* dl, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(dlsym(dl, name));
  // A missing name is appended rather than returned on, so the message lists every missing entry
  // point at once.
  if (*fn == nullptr) load_error += std::string("missing entry point ") + name + "; ";
}

const Library* Load() {
  // The static's initializer runs only once. The Library is never deleted and the dl handle never
  // closed, so the library stays loaded until exit.
  static Library* lib = [] {
    Library* l = new Library;
    l->dl = dlopen(ORVANE2_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (l->dl == nullptr) {
      load_error = dlerror();
      // On a failed dlopen every entry stays null, and the error set above makes Load return null.
      return l;
    }
    Resolve(l->dl, "Initialize", &l->initialize);
    Resolve(l->dl, "Finalize", &l->finalize);
    Resolve(l->dl, "RunFFNN", &l->run_ffnn);
    Resolve(l->dl, "RunCNN1", &l->run_cnn1);
    Resolve(l->dl, "RunCNN2", &l->run_cnn2);
    Resolve(l->dl, "RunDURNN", &l->run_durnn);
    return l;
  }();
  // After a failed first load every later call also returns null, so each test fails in SetUp with
  // the same message.
  return load_error.empty() ? lib : nullptr;
}

}  // namespace

void LibraryTest::SetUp() {
  lib_ = Load();
  ASSERT_NE(lib_, nullptr) << ORVANE2_LIBRARY_PATH << ": " << load_error;
}

void* LibraryTest::NewInstance(int32_t thread_count) {
  char token[ORVANE2_TOKEN_BYTES];
  if (lib_->initialize(thread_count, token) != 1) {
    ADD_FAILURE() << "Initialize(" << thread_count << ") failed";
    return nullptr;
  }
  // Initialize's result alone is not enough: the handle must also read back from the token it
  // wrote.
  void* const handle = orvane2_handle_from_token(token);
  if (handle == nullptr) {
    ADD_FAILURE() << "the token of Initialize(" << thread_count << ") does not read back";
    return nullptr;
  }
  return handle;
}

std::vector<float> LibraryTest::Input(const NetworkCase& net, uint64_t seed) {
  std::vector<float> in(net.input_floats);
  synthetic::FillOrdinaryInput(in.data(), net.frames,
                               static_cast<int64_t>(net.input_floats) / net.frames, seed);
  return in;
}

std::set<int> ThreadIds() {
  std::set<int> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and "..". Every other entry is a numeric thread id.
    if (entry->d_name[0] != '.') ids.insert(std::atoi(entry->d_name));
  }
  closedir(dir);
  return ids;
}

std::set<int> NotIn(const std::set<int>& ids, const std::set<int>& earlier) {
  std::set<int> out;
  // set_difference needs both ranges sorted, which std::set guarantees.
  std::set_difference(ids.begin(), ids.end(), earlier.begin(), earlier.end(),
                      std::inserter(out, out.end()));
  return out;
}

std::set<int> SettledThreadIds(const std::function<bool(const std::set<int>&)>& settled) {
  // The first check runs before any sleep. When the minute runs out, the unsettled ids are
  // returned and the caller's expectation reports them.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::set<int> ids = ThreadIds();
  while (!settled(ids) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ids = ThreadIds();
  }
  return ids;
}

}  // namespace testing
}  // namespace orvane2
