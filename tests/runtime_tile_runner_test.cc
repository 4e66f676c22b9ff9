// The work division on its own: every tile runs exactly once, whatever the
// tile and thread counts and however many instances divide at once; a tile
// that fails or throws stops the division cleanly; scratch sets go to one
// participant at a time and all come back. Also run under ThreadSanitizer
// by the sanitizer build.

#define EIGEN_USE_THREADS
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <unsupported/Eigen/CXX11/Tensor>
#include <vector>

#include "runtime/xla/scratch.h"
#include "runtime/xla/tile_runner.h"

namespace {

using xla::cpu::ScratchSets;
using xla::cpu::TileRunner;

constexpr int64_t kSetFloats = 64;

// How many of `sets` are free: takes them all, then gives them back.
int64_t FreeSets(ScratchSets& sets) {
  std::vector<float*> taken;
  while (float* s = sets.Take()) taken.push_back(s);
  for (float* s : taken) sets.Give(s);
  return static_cast<int64_t>(taken.size());
}

// Waits in a tile until `ready` holds, which a correct runner brings about
// however its threads are scheduled. The minute only turns a runner that
// never does into a failure rather than a hang; once a wait has given up,
// later ones do not wait at all, so such a runner costs one minute in all.
std::atomic<bool> gave_up{false};

template <typename Ready>
void AwaitInTile(const char* what, Ready ready) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!ready() && !gave_up.load()) {
    if (std::chrono::steady_clock::now() >= give_up) {
      gave_up.store(true);
      ADD_FAILURE() << "a tile waited a minute for " << what;
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// One instance's runtime beside a plain pool. The runner and its sets come
// first: lingering helpers hold a slot until the pool has joined them.
struct Instance {
  explicit Instance(int threads)
      : sets(xla::cpu::ScratchSetsFor(threads), kSetFloats),
        runner(&sets),
        pool(threads),
        device(&pool, threads) {}
  bool Run(int64_t tiles, xla::cpu::TileFn fn, const void* ctx) {
    return runner.Run(device, tiles, fn, ctx);
  }
  // Returns once every thread of the pool has been free at the same time. A
  // helper lingering on a slot holds its thread until it leaves, so none
  // lingers afterwards, and the next product queues a task for a helper.
  // Without this, a helper that leaves just as a product opens is still
  // counted as coming, and no helper is queued before the caller has
  // finished a tile: a first tile that waits for company would wait in vain.
  void AwaitNoneLingering() {
    struct Meeting {
      std::mutex mutex;
      std::condition_variable changed;
      int arrived = 0, left = 0;
    };
    auto meeting = std::make_shared<Meeting>();
    const int n = pool.NumThreads();
    for (int i = 0; i < n; ++i) {
      pool.Schedule([meeting, n] {
        std::unique_lock<std::mutex> lock(meeting->mutex);
        ++meeting->arrived;
        meeting->changed.notify_all();
        meeting->changed.wait(lock, [&] { return meeting->arrived == n; });
        ++meeting->left;
        meeting->changed.notify_all();
      });
    }
    std::unique_lock<std::mutex> lock(meeting->mutex);
    meeting->changed.wait(lock, [&] { return meeting->left == n; });
  }
  int64_t FreeSets() { return ::FreeSets(sets); }
  ScratchSets sets;
  TileRunner runner;
  Eigen::ThreadPool pool;
  Eigen::ThreadPoolDevice device;
};

// Counts how often each tile ran and which threads ran them (bit 0: a
// thread outside the pool, i.e. the caller; bit i + 1: the pool's thread i).
// A tile may spin or sleep a little so that hand-offs overlap with work.
struct Tally {
  Tally(const Instance* instance, int64_t tiles, int spin = 0, int sleep_us = 0)
      : instance(instance), runs(tiles), spin(spin), sleep_us(sleep_us) {}
  const Instance* instance;
  std::vector<std::atomic<int>> runs;
  int spin, sleep_us;
  std::atomic<uint64_t> threads{0};
  std::atomic<int> bad_scratch{0};
  // With more callers than the instance's runs, a participant may find every
  // set taken and be given one made for it.
  bool sets_may_run_out = false;
  // Tile 0 waits until another tile has started: a runner that spreads gets
  // there whatever the machine's load (when no helper lingers as the product
  // opens, see AwaitNoneLingering); one that runs every tile on the caller
  // does not, and shows as one participant.
  bool wait_for_company = false;
  std::atomic<int> started{0};

  static bool Tile(const void* ctx, int64_t t, xla::cpu::ScratchLease& lease) {
    auto& self = *static_cast<Tally*>(const_cast<void*>(ctx));
    float* scratch = lease.Get(kSetFloats);
    self.runs[t].fetch_add(1, std::memory_order_relaxed);
    self.started.fetch_add(1);
    if (self.wait_for_company && t == 0) {
      AwaitInTile("another tile of its product", [&self] { return self.started.load() >= 2; });
    }
    const int id = self.instance->pool.CurrentThreadId();
    self.threads.fetch_or(uint64_t{1} << (id + 1), std::memory_order_relaxed);
    // The set is this participant's alone while it works: what it writes
    // is still there after the pause.
    if (scratch == nullptr || (!self.sets_may_run_out && !self.instance->sets.Holds(scratch))) {
      self.bad_scratch.fetch_add(1);
    } else {
      for (int64_t i = 0; i < kSetFloats; ++i) scratch[i] = static_cast<float>(t);
    }
    for (volatile int i = 0; i < self.spin; ++i) {
    }
    if (self.sleep_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(self.sleep_us));
    if (scratch != nullptr) {
      for (int64_t i = 0; i < kSetFloats; ++i) {
        if (scratch[i] != static_cast<float>(t)) {
          self.bad_scratch.fetch_add(1);
          break;
        }
      }
    }
    return true;
  }

  int Participants() const { return __builtin_popcountll(threads.load()); }

  void ExpectEachOnce() const {
    for (size_t t = 0; t < runs.size(); ++t) {
      ASSERT_EQ(runs[t].load(), 1) << "tile " << t << " of " << runs.size();
    }
    EXPECT_EQ(bad_scratch.load(), 0) << "a tile's scratch set was missing or shared";
  }
};

TEST(TileRunner, EveryTileOnceAcrossTileAndThreadCounts) {
  // The thread count changes between rounds (a new instance each time), and
  // tiny tiles make the hand-offs dominate.
  for (int threads : {1, 2, 3, 5, 8, 2}) {
    Instance instance(threads);
    for (int round = 0; round < 20; ++round) {
      for (int64_t tiles = 1; tiles <= 40; ++tiles) {
        Tally tally(&instance, tiles, (round % 3) * 50);
        ASSERT_TRUE(instance.Run(tiles, &Tally::Tile, &tally));
        tally.ExpectEachOnce();
      }
    }
    EXPECT_EQ(instance.FreeSets(), instance.sets.sets()) << "a scratch set was not given back";
  }
}

TEST(TileRunner, ManyInstancesDividingAtOnceEachSpreadOverItsOwnThreads) {
  // More instances than a process-wide table of 64 slots would hold, all
  // dividing at once: every product still spreads over its own pool, never
  // onto another's threads.
  constexpr int kInstances = 80;
  std::vector<std::unique_ptr<Instance>> instances;
  for (int d = 0; d < kInstances; ++d) instances.push_back(std::make_unique<Instance>(2 + d % 3));
  std::atomic<int> failures{0}, alone{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int d = 0; d < kInstances; ++d) {
    callers.emplace_back([&, d] {
      Instance& instance = *instances[d];
      while (!go.load()) std::this_thread::yield();
      int spread = 0;
      for (int round = 0; round < 3; ++round) {
        instance.AwaitNoneLingering();
        Tally tally(&instance, 16, 0, 100);
        tally.wait_for_company = true;
        if (!instance.Run(16, &Tally::Tile, &tally)) failures.fetch_add(1);
        for (const auto& r : tally.runs) {
          if (r.load() != 1) failures.fetch_add(1);
        }
        if (tally.bad_scratch.load() != 0) failures.fetch_add(1);
        spread += tally.Participants() > 1;
      }
      if (spread < 3) alone.fetch_add(1);
    });
  }
  go.store(true);
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(alone.load(), 0) << "instances with a product that ran on the caller alone";
}

TEST(TileRunner, InstancesComeAndGoWhileOthersRun) {
  // Instances are made and released while others divide; none leaks a
  // scratch set or sees another's.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> runners;
  for (int r = 0; r < 3; ++r) {
    runners.emplace_back([&, r] {
      Instance instance(3);
      while (!stop.load()) {
        Tally tally(&instance, 1 + r * 5, 20);
        if (!instance.Run(1 + r * 5, &Tally::Tile, &tally)) failures.fetch_add(1);
        if (tally.bad_scratch.load() != 0) failures.fetch_add(1);
      }
      if (instance.FreeSets() != instance.sets.sets()) failures.fetch_add(1);
    });
  }
  for (int cycle = 0; cycle < 40; ++cycle) {
    Instance instance(1 + cycle % 4);
    for (int round = 0; round < 5; ++round) {
      Tally tally(&instance, 12, 20);
      ASSERT_TRUE(instance.Run(12, &Tally::Tile, &tally));
      tally.ExpectEachOnce();
    }
    EXPECT_EQ(instance.FreeSets(), instance.sets.sets());
  }
  stop.store(true);
  for (auto& t : runners) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(TileRunner, OneInstanceFromSeveralCallers) {
  // The three networks of one instance share its device and may run at once;
  // a fourth caller finds every slot taken and runs its tiles alone.
  Instance instance(4);
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 200; ++round) {
        const int64_t tiles = 1 + (c * 13 + round) % 40;
        Tally tally(&instance, tiles);
        tally.sets_may_run_out = true;
        if (!instance.Run(tiles, &Tally::Tile, &tally)) failures.fetch_add(1);
        for (const auto& r : tally.runs) {
          if (r.load() != 1) failures.fetch_add(1);
        }
        if (tally.bad_scratch.load() != 0) failures.fetch_add(1);
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(instance.FreeSets(), instance.sets.sets());
}

// Tiles that fail (or throw) from tile `first_bad` on; tiles record when they
// start and finish, so the test can see that nothing is still running once
// the runner has returned, and how many started. A tile after the first bad
// one waits until that one has failed, so each other participant can have
// started at most one such tile before the failure, and one more in the
// instant before the runner acts on it, however the threads are scheduled.
struct Faulty {
  enum Mode { kFail, kThrowBadAlloc, kThrowOther };
  Faulty(int64_t first_bad, Mode mode) : first_bad(first_bad), mode(mode) {}
  int64_t first_bad;
  Mode mode;
  std::atomic<int> started{0}, finished{0};
  std::atomic<bool> bad_returned{false};

  static bool Tile(const void* ctx, int64_t t, xla::cpu::ScratchLease&) {
    auto& self = *static_cast<Faulty*>(const_cast<void*>(ctx));
    self.started.fetch_add(1);
    if (t > self.first_bad) {
      AwaitInTile("the failing tile", [&self] { return self.bad_returned.load(); });
    }
    // Slow enough that helpers are mid-tile when the bad one comes.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    self.finished.fetch_add(1);
    if (t < self.first_bad) return true;
    if (t == self.first_bad) self.bad_returned.store(true);
    switch (self.mode) {
      case kFail:
        return false;
      case kThrowBadAlloc:
        throw std::bad_alloc();
      case kThrowOther:
        throw std::runtime_error("tile");
    }
    return true;
  }
};

TEST(TileRunner, AFailedOrThrowingTileEndsTheDivisionDrained) {
  constexpr int64_t kTiles = 32;
  for (auto mode : {Faulty::kFail, Faulty::kThrowBadAlloc, Faulty::kThrowOther}) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode << ", " << threads << " threads");
      Instance instance(threads);
      for (int64_t first_bad : {0, 5, 12}) {
        auto faulty = std::make_unique<Faulty>(first_bad, mode);
        EXPECT_FALSE(instance.Run(kTiles, &Faulty::Tile, faulty.get()));
        const int started = faulty->started.load();
        EXPECT_EQ(started, faulty->finished.load()) << "a tile was still running";
        // Tiles in order up to the bad one; after it, only tiles that other
        // participants took before it failed (one each) or in the instant
        // after (one more each).
        if (threads == 1) {
          EXPECT_EQ(started, first_bad + 1);
        } else {
          EXPECT_LE(started, first_bad + 1 + 2 * (threads - 1)) << "tiles started after a failure";
        }
        // Nothing of this division starts afterwards.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(started, faulty->started.load());
      }
      // The division's slot is free again: the next ones run normally and,
      // with sleeping tiles, spread over the pool.
      for (int round = 0; round < 5; ++round) {
        instance.AwaitNoneLingering();
        Tally tally(&instance, 16, 0, 100);
        tally.wait_for_company = threads > 1;
        ASSERT_TRUE(instance.Run(16, &Tally::Tile, &tally));
        tally.ExpectEachOnce();
        if (threads > 1) {
          EXPECT_GT(tally.Participants(), 1) << "the product did not reach the pool's threads";
        }
      }
      EXPECT_EQ(instance.FreeSets(), instance.sets.sets());
    }
  }
}

TEST(ScratchLease, ATileThatAsksMoreThanASetHoldsGetsASetOfItsOwn) {
  // The instance's sets are sized for the most any plan asks; should a plan
  // ever ask more, the lease must not hand out a set the tile writes past.
  ScratchSets sets(2, kSetFloats);
  {
    xla::cpu::ScratchLease fits(&sets);
    float* set = fits.Get(kSetFloats);
    EXPECT_TRUE(sets.Holds(set));
    EXPECT_FALSE(fits.made());
    EXPECT_GE(fits.floats(), kSetFloats);
    EXPECT_EQ(fits.Get(kSetFloats / 2), set) << "a participant keeps its set for its stay";
    EXPECT_EQ(fits.Get(0), nullptr);

    xla::cpu::ScratchLease larger(&sets);
    float* own = larger.Get(4 * kSetFloats);
    ASSERT_NE(own, nullptr);
    EXPECT_FALSE(sets.Holds(own));
    EXPECT_TRUE(larger.made());
    EXPECT_EQ(larger.floats(), 4 * kSetFloats);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(own) % 64, 0u);
    for (int64_t i = 0; i < 4 * kSetFloats; ++i) own[i] = 1.0f;  // all of it is its own

    xla::cpu::ScratchLease no_sets(nullptr);  // a device that is not an instance's
    EXPECT_NE(no_sets.Get(kSetFloats), nullptr);
    EXPECT_TRUE(no_sets.made());
  }
  EXPECT_EQ(FreeSets(sets), sets.sets()) << "a set was not given back";
}

// A pool whose threads run each task they queue at once, on themselves, as
// Eigen's pool does when the queuing thread's own queue is full. Tasks
// queued from outside go to the pool as usual.
thread_local int running_inline = 0;
class FullQueuePool : public Eigen::ThreadPoolInterface {
 public:
  explicit FullQueuePool(int threads) : pool_(threads) {}
  void Schedule(std::function<void()> fn) override {
    if (pool_.CurrentThreadId() < 0) {
      pool_.Schedule(std::move(fn));
      return;
    }
    ++running_inline;
    fn();
    --running_inline;
  }
  int NumThreads() const override { return pool_.NumThreads(); }
  int CurrentThreadId() const override { return pool_.CurrentThreadId(); }

 private:
  Eigen::ThreadPool pool_;
};

struct InlineTally {
  std::vector<std::atomic<int>> runs;
  std::atomic<int> nested{0}, started{0};
  explicit InlineTally(int64_t tiles) : runs(tiles) {}
  static bool Tile(const void* ctx, int64_t t, xla::cpu::ScratchLease& lease) {
    auto& self = *static_cast<InlineTally*>(const_cast<void*>(ctx));
    self.runs[t].fetch_add(1);
    if (running_inline > 0) self.nested.fetch_add(1);
    lease.Get(kSetFloats);
    // The first tile waits (up to a second) for a helper to start one, so
    // that the pool's threads take part even on a loaded machine. A helper
    // that came too late could only let a faulty runner pass, never fail a
    // sound one.
    if (self.started.fetch_add(1) == 0) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (self.started.load() < 2 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    return true;
  }
};

TEST(TileRunner, AHelperTaskRunInlineOnAParticipantLeavesAtOnce) {
  // Every helper that queues the next one from a pool thread runs it on
  // itself. Entering the division a second time there would take tiles
  // (and a second scratch set) inside the first stay.
  constexpr int kThreads = 4;
  constexpr int64_t kTiles = 48;
  ScratchSets sets(xla::cpu::ScratchSetsFor(kThreads), kSetFloats);
  TileRunner runner(&sets);
  FullQueuePool pool(kThreads);
  Eigen::ThreadPoolDevice device(&pool, kThreads);
  for (int round = 0; round < 10; ++round) {
    InlineTally tally(kTiles);
    ASSERT_TRUE(runner.Run(device, kTiles, &InlineTally::Tile, &tally));
    for (int64_t t = 0; t < kTiles; ++t) ASSERT_EQ(tally.runs[t].load(), 1) << "tile " << t;
    EXPECT_EQ(tally.nested.load(), 0) << "tiles computed by a helper inside another's stay";
  }
  EXPECT_EQ(FreeSets(sets), sets.sets()) << "a scratch set was not given back";
}

}  // namespace
