#pragma once
// The options an ahead-of-time compiled function runs with. The runtime
// entries read the intra-op thread-pool device, and report a product they
// could not compute through the failure record.

#include <cstdint>

namespace Eigen {
struct ThreadPoolDevice;
}

namespace xla {

class RunId {
 public:
  // Takes the next value of a process-wide counter.
  RunId();
  explicit RunId(int64_t value) : data_(value) {}
  int64_t ToInt() const { return data_; }
  bool operator==(const RunId& other) const { return data_ == other.data_; }

 private:
  int64_t data_;
};

class ExecutableRunOptions {
 public:
  ExecutableRunOptions& set_device_ordinal(int device_ordinal) {
    device_ordinal_ = device_ordinal;
    return *this;
  }
  int device_ordinal() const { return device_ordinal_; }

  ExecutableRunOptions& set_intra_op_thread_pool(const Eigen::ThreadPoolDevice* pool) {
    intra_op_thread_pool_ = pool;
    return *this;
  }
  const Eigen::ThreadPoolDevice* intra_op_thread_pool() const { return intra_op_thread_pool_; }

  // The compiled function points this at its own record for the length of
  // a run; an entry whose inner kernel fails sets it, and the run then
  // reports failure instead of handing out a partly computed result.
  ExecutableRunOptions& set_failure_record(bool* failed) {
    failure_record_ = failed;
    return *this;
  }
  bool* failure_record() const { return failure_record_; }

  ExecutableRunOptions& set_run_id(RunId id) {
    run_id_ = id;
    return *this;
  }
  RunId run_id() const { return run_id_; }

 private:
  int device_ordinal_ = -1;
  const Eigen::ThreadPoolDevice* intra_op_thread_pool_ = nullptr;
  bool* failure_record_ = nullptr;
  RunId run_id_;
};

}  // namespace xla
