#pragma once
// The instance behind a handle: a worker pool and the three compiled networks.

#define EIGEN_USE_THREADS
#include <unsupported/Eigen/CXX11/Tensor>
#include <unsupported/Eigen/CXX11/ThreadPool>

#include <atomic>
#include <cstdint>
#include <vector>

#include "networks/compiled_models.h"
#include "runtime/xla/instance_runtime.h"
#include "voice/worker_threads.h"

namespace orvane2 {

// Input vectors must be 16-byte aligned; the standard allocator gives that
// on x86-64 but we ask for 64 so the argument matches the frame's buffers.
template <typename T>
struct AlignedAllocator {
  using value_type = T;
  AlignedAllocator() = default;
  template <typename U>
  AlignedAllocator(const AlignedAllocator<U>&) {}
  T* allocate(size_t n);
  void deallocate(T* p, size_t) noexcept;
  template <typename U>
  bool operator==(const AlignedAllocator<U>&) const {
    return true;
  }
  template <typename U>
  bool operator!=(const AlignedAllocator<U>&) const {
    return false;
  }
};
using FloatVector = std::vector<float, AlignedAllocator<float>>;

class ThreadPoolForNeuralVoice {
 public:
  // Throws (std::system_error) when a worker thread cannot be started; no
  // thread of the attempt is left then.
  explicit ThreadPoolForNeuralVoice(int thread_count);
  virtual ~ThreadPoolForNeuralVoice();

  // Eigen's pool, carrying the instance's runtime state (scratch and
  // division slots), which the runtime entries reach through the device.
  xla::cpu::RuntimeThreadPool<WorkerThreadEnvironment> pool;
  Eigen::ThreadPoolDevice device;
};

class NeuralNetwork {
 public:
  NeuralNetwork();
  virtual ~NeuralNetwork();

  FfnnModel ffnn;
  FloatVector ffnn_input;
  uint64_t ffnn_output_size;
  Cnn1Model cnn1;
  FloatVector cnn1_input;
  uint64_t cnn1_output_size;
  Cnn2Model cnn2;
  FloatVector cnn2_input;
  uint64_t cnn2_output_size;

  // Set while a run of that network is in progress. A host that overlaps two
  // runs of one network breaks the one-run rule; the second run is refused
  // rather than let both share the input vector and the temporaries.
  std::atomic<bool> ffnn_running{false};
  std::atomic<bool> cnn1_running{false};
  std::atomic<bool> cnn2_running{false};
};

class NeuralVoice {
 public:
  explicit NeuralVoice(int32_t thread_count);
  virtual ~NeuralVoice();

  bool RunFFNN(const float* input, float* output);
  bool RunCNN1(const float* input, float* output);
  bool RunCNN2(const float* input, float* output);
  bool RunDURNN(const float* input, float* output);

  ThreadPoolForNeuralVoice* pool = nullptr;
  NeuralNetwork* network = nullptr;
};

}  // namespace orvane2
