#pragma once
// The runtime state of one instance: its scratch sets and its division
// slots, made with the instance's pool and freed with it. The runtime
// entries reach it from the thread-pool device in the run options, through
// the pool that the device wraps; nothing of it is shared between
// instances.

#define EIGEN_USE_THREADS
#include <unsupported/Eigen/CXX11/Tensor>
#include <unsupported/Eigen/CXX11/ThreadPool>
#include <utility>

#include "runtime/xla/scratch.h"
#include "runtime/xla/tile_runner.h"

namespace xla {
namespace cpu {

class InstanceRuntime {
 public:
  // For a pool of `threads` threads. Throws std::bad_alloc, having kept
  // nothing, when its scratch cannot be made.
  explicit InstanceRuntime(int threads);
  InstanceRuntime(const InstanceRuntime&) = delete;
  InstanceRuntime& operator=(const InstanceRuntime&) = delete;

  ScratchSets scratch;
  TileRunner runner;
};

// The part of a pool that carries an instance's runtime. It is a base of
// its own, placed before the pool, so that the runtime outlives the pool's
// threads (lingering helpers hold its slots until they are joined).
class RuntimeHost {
 public:
  virtual ~RuntimeHost();
  InstanceRuntime& runtime() { return runtime_; }

 protected:
  explicit RuntimeHost(int threads) : runtime_(threads) {}

 private:
  InstanceRuntime runtime_;
};

// Eigen's pool with an instance's runtime beside it.
template <typename Environment = Eigen::StlThreadEnvironment>
class RuntimeThreadPool : public RuntimeHost, public Eigen::ThreadPoolTempl<Environment> {
 public:
  explicit RuntimeThreadPool(int threads, bool allow_spinning = true,
                             Environment env = Environment())
      : RuntimeHost(threads),
        Eigen::ThreadPoolTempl<Environment>(threads, allow_spinning, std::move(env)) {}
};

// The runtime of the pool that `device` wraps; null for a pool of another
// kind.
InstanceRuntime* RuntimeOf(const Eigen::ThreadPoolDevice& device);

}  // namespace cpu
}  // namespace xla
