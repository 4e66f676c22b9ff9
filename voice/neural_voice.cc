#include "voice/neural_voice.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <vector>

#include "networks/parameters.h"

namespace orvane2 {

namespace {

// The argument buffers of the compiled models are 64-byte aligned; the input
// vectors match them so that every body load is an aligned one.
constexpr std::align_val_t kInputAlignment{64};

constexpr size_t kFfnnInputFloats = 50 * 615;
constexpr size_t kCnn1InputFloats = 1000 * 1030;
constexpr size_t kCnn2InputFloats = 800 * 1036;
constexpr uint64_t kFfnnOutputFloats = 50 * 1024;
constexpr uint64_t kCnn1OutputFloats = 1000 * 6;
constexpr uint64_t kCnn2OutputFloats = 800 * 71;

// Maps the embedded parameters into the process, once, spread over a new
// pool's threads. Left to the first run, faulting in CNN2's 180 MB page by
// page made its first run 25-40 ms slower than the next here; mapped ahead,
// 10-18 ms, for 1-2 ms more of the first Initialize. That holds while the
// library's pages are in the page cache. When they are not (a cold start),
// reading 255 MB here would hold Initialize for 100 ms or more, so it only
// asks the kernel to start reading them and returns.
void MapParametersOnce(const Eigen::ThreadPoolDevice& device) {
  static const bool mapped = [&device] {
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
    const uintptr_t blocks[3][2] = {
        {reinterpret_cast<uintptr_t>(orvane2_ffnn_block), kFfnnBlockBytes},
        {reinterpret_cast<uintptr_t>(orvane2_cnn1_block), kCnn1BlockBytes},
        {reinterpret_cast<uintptr_t>(orvane2_cnn2_block), kCnn2BlockBytes},
    };
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t begin = UINTPTR_MAX, end = 0;
    for (const auto& b : blocks) {
      begin = std::min(begin, b[0]);
      end = std::max(end, b[0] + b[1]);
    }
    begin &= ~(page - 1);
    end = (end + page - 1) & ~(page - 1);
    const uintptr_t pages = (end - begin) / page;

    std::vector<unsigned char> resident(pages);
    if (mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()) != 0) return false;
    size_t cached = 0;
    for (unsigned char r : resident) cached += r & 1;
    if (cached < pages - pages / 10) {
      madvise(reinterpret_cast<void*>(begin), end - begin, MADV_WILLNEED);
      return false;
    }

    const int parts = std::max(1, device.numThreads());
    Eigen::Barrier done(static_cast<unsigned>(parts));
    // Each task captures only a pointer to its part, which std::function
    // keeps inline. A larger capture would be allocated with the task and
    // freed by the worker after the task has notified, which on a loaded
    // machine can fall into the host's first run, which allocates nothing.
    struct Part {
      uintptr_t from, to, page;
      Eigen::Barrier* done;
    };
    std::vector<Part> part_list(static_cast<size_t>(parts));
    for (int i = 0; i < parts; ++i) {
      Part* part = &part_list[static_cast<size_t>(i)];
      *part = Part{begin + pages * i / parts * page, begin + pages * (i + 1) / parts * page, page,
                   &done};
      device.enqueueNoNotification([part] {
        // Kernels without MADV_POPULATE_READ (before Linux 5.14) refuse it;
        // reading a byte of every page does the same, only slower.
        if (madvise(reinterpret_cast<void*>(part->from), part->to - part->from,
                    MADV_POPULATE_READ) != 0) {
          for (uintptr_t p = part->from; p < part->to; p += part->page) {
            (void)*reinterpret_cast<const volatile char*>(p);
          }
        }
        part->done->Notify();
      });
    }
    done.Wait();
    return true;
  }();
  (void)mapped;
}

// Holds a network's running flag for one run; no lock, so a run that finds
// it taken returns at once.
class RunClaim {
 public:
  explicit RunClaim(std::atomic<bool>& running)
      : running_(running), held_(!running.exchange(true, std::memory_order_acquire)) {}
  ~RunClaim() {
    if (held_) running_.store(false, std::memory_order_release);
  }
  RunClaim(const RunClaim&) = delete;
  RunClaim& operator=(const RunClaim&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& running_;
  const bool held_;
};

// One run of a compiled model on the holder's input vector. The model's own
// argument space stays unused: its table entry is pointed at `vector` before
// every run.
bool RunModel(XlaCompiledCpuFunction& model, FloatVector& vector, uint64_t output_floats,
              std::atomic<bool>& running, const float* input, float* output) {
  if (vector.empty()) return false;
  const RunClaim claim(running);
  if (!claim.held()) return false;
  std::memcpy(vector.data(), input, vector.size() * sizeof(float));
  model.set_arg_data(0, vector.data());
  if (!model.Run()) return false;
  const float* result = static_cast<const float*>(model.result_data(0));
  std::memcpy(output, result, output_floats * sizeof(float));
  return true;
}

}  // namespace

template <typename T>
T* AlignedAllocator<T>::allocate(size_t n) {
  if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
  return static_cast<T*>(::operator new(n * sizeof(T), kInputAlignment));
}

template <typename T>
void AlignedAllocator<T>::deallocate(T* p, size_t) noexcept {
  ::operator delete(p, kInputAlignment);
}

template struct AlignedAllocator<float>;

ThreadPoolForNeuralVoice::ThreadPoolForNeuralVoice(int thread_count)
    : pool(thread_count, /*allow_spinning=*/true,
           WorkerThreadEnvironment::StartThreads(thread_count)),
      device(&pool, pool.NumThreads()) {
  MapParametersOnce(device);
}

// The pool's destructor stops and joins every worker.
ThreadPoolForNeuralVoice::~ThreadPoolForNeuralVoice() = default;

NeuralNetwork::NeuralNetwork()
    : ffnn(),
      ffnn_input(),
      ffnn_output_size(kFfnnOutputFloats),
      cnn1(),
      cnn1_input(),
      cnn1_output_size(kCnn1OutputFloats),
      cnn2(),
      cnn2_input(),
      cnn2_output_size(kCnn2OutputFloats) {
  // Sized only once every model stands, so a model that fails to build has
  // not cost the large input vectors first.
  ffnn_input.resize(kFfnnInputFloats, 0.0f);
  cnn1_input.resize(kCnn1InputFloats, 0.0f);
  cnn2_input.resize(kCnn2InputFloats, 0.0f);
}

NeuralNetwork::~NeuralNetwork() = default;

NeuralVoice::NeuralVoice(int32_t thread_count) {
  try {
    pool = new ThreadPoolForNeuralVoice(thread_count);
    network = new NeuralNetwork();
    network->ffnn.set_thread_pool(&pool->device);
    network->cnn1.set_thread_pool(&pool->device);
    network->cnn2.set_thread_pool(&pool->device);
  } catch (const std::exception&) {
    // An instance holding neither part is how the caller learns of the
    // failure; a part that threw in its own constructor was never stored.
    delete network;
    network = nullptr;
    delete pool;
    pool = nullptr;
  }
}

NeuralVoice::~NeuralVoice() {
  // The networks go first: their run options point at the pool's device.
  delete network;
  delete pool;
}

// A holder that failed to build, or a missing array, is refused here so that
// no caller can make a run read or write through a null pointer.
bool NeuralVoice::RunFFNN(const float* input, float* output) {
  if (network == nullptr || input == nullptr || output == nullptr) return false;
  return RunModel(network->ffnn, network->ffnn_input, network->ffnn_output_size,
                  network->ffnn_running, input, output);
}

bool NeuralVoice::RunCNN1(const float* input, float* output) {
  if (network == nullptr || input == nullptr || output == nullptr) return false;
  return RunModel(network->cnn1, network->cnn1_input, network->cnn1_output_size,
                  network->cnn1_running, input, output);
}

bool NeuralVoice::RunCNN2(const float* input, float* output) {
  if (network == nullptr || input == nullptr || output == nullptr) return false;
  return RunModel(network->cnn2, network->cnn2_input, network->cnn2_output_size,
                  network->cnn2_running, input, output);
}

// This library carries no DURNN.
bool NeuralVoice::RunDURNN(const float* input, float* output) { return false; }

}  // namespace orvane2
