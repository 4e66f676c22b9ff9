#pragma once
// The thread environment of an instance's pool: Eigen's standard one, except
// that every worker thread is started before the pool is built.
//
// Eigen's pool starts its workers one at a time in its constructor. When a
// start fails there, the constructor unwinds while the workers already
// started still wait on the pool's condition variables, and the process
// hangs or crashes. Nor could a pool go on with a worker missing: its
// workers leave only once every one of them is idle, which a missing worker
// never becomes, so its destructor would wait for ever. Here all threads are
// started first, each parked until the pool hands it its loop; when one
// cannot be started, those already running are let go and joined and the
// failure is thrown before any pool exists.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane2 {

class WorkerThreadEnvironment {
 public:
  struct Task {
    std::function<void()> f;
  };

  // One started thread; it waits until it is given its work or let go.
  class EnvThread {
   public:
    // Throws std::system_error when the thread cannot be started.
    EnvThread();
    // Lets a thread that was never given work leave; joins.
    ~EnvThread();
    EnvThread(const EnvThread&) = delete;
    EnvThread& operator=(const EnvThread&) = delete;

    void Give(std::function<void()> work);
    void OnCancel() {}

   private:
    void Main();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> work_;
    bool released_ = false;
    std::thread thread_;  // last: it starts once the members above exist
  };

  // Starts `count` parked threads. Throws, with every thread it started
  // joined, when one of them cannot be started.
  static WorkerThreadEnvironment StartThreads(int count);

  // Hands `f` to the next parked thread. The pool asks once per worker, for
  // exactly as many as were started, and only after all exist: nothing here
  // can fail (the pool's task fits std::function's inline storage).
  EnvThread* CreateThread(std::function<void()> f);
  Task CreateTask(std::function<void()> f) { return Task{std::move(f)}; }
  void ExecuteTask(const Task& t) { t.f(); }

 private:
  // Shared by the copies of the environment the pool makes. Threads not
  // handed out (none, unless the pool's constructor threw before asking for
  // them) are let go and joined when the last copy goes.
  struct Parked {
    std::vector<std::unique_ptr<EnvThread>> threads;
    size_t next = 0;
  };
  std::shared_ptr<Parked> parked_;
};

}  // namespace orvane2
