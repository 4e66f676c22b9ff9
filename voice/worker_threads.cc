/*
 * Each EnvThread starts parked on its own condition variable until Give hands it the pool's loop
 * or its destructor lets it go; CreateThread hands out the threads StartThreads made, in order.
 */
#include "voice/worker_threads.h"

#include <cstdlib>
#include <utility>

namespace orvane2 {

WorkerThreadEnvironment::EnvThread::EnvThread() : thread_([this] { Main(); }) {}

WorkerThreadEnvironment::EnvThread::~EnvThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no work given, Main wakes, finds work_ empty and returns, so the join ends.
    released_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void WorkerThreadEnvironment::EnvThread::Give(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_ = std::move(work);
    released_ = true;
  }
  wake_.notify_one();
}

void WorkerThreadEnvironment::EnvThread::Main() {
  std::function<void()> work;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return released_; });
    work = std::move(work_);
  }
  // Runs outside the lock, so the destructor's lock never waits on a running loop.
  if (work) work();
}

WorkerThreadEnvironment WorkerThreadEnvironment::StartThreads(int count) {
  WorkerThreadEnvironment env;
  env.parked_ = std::make_shared<Parked>();
  env.parked_->threads.reserve(count > 0 ? static_cast<size_t>(count) : 0);
  // If a start throws, env unwinds and Parked joins the threads already started.
  for (int i = 0; i < count; ++i) env.parked_->threads.push_back(std::make_unique<EnvThread>());
  return env;
}

WorkerThreadEnvironment::EnvThread* WorkerThreadEnvironment::CreateThread(std::function<void()> f) {
  Parked& parked = *parked_;
  // A worker without a thread would keep the pool from ever shutting down.
  if (parked.next >= parked.threads.size()) std::abort();
  // Once released, Parked no longer joins this thread.
  EnvThread* thread = parked.threads[parked.next++].release();
  thread->Give(std::move(f));
  return thread;
}

}  // namespace orvane2
