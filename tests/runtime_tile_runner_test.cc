// The work division on its own: every tile runs exactly once, whatever the
// tile and thread counts and however many devices divide at once; a tile
// that fails or throws stops the division cleanly. Also run under
// ThreadSanitizer by the sanitizer build.

#define EIGEN_USE_THREADS
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <unsupported/Eigen/CXX11/Tensor>
#include <vector>

#include "runtime/xla/tile_runner.h"

namespace {

using xla::cpu::RunTiles;

struct Pool {
  explicit Pool(int threads) : pool(threads), device(&pool, threads) {}
  Eigen::ThreadPool pool;
  Eigen::ThreadPoolDevice device;
};

// Counts how often each tile ran; a tile may also spin a little so that
// hand-offs overlap with work.
struct Tally {
  explicit Tally(int64_t tiles, int spin = 0) : runs(tiles), spin(spin) {}
  std::vector<std::atomic<int>> runs;
  int spin;

  static bool Tile(const void* ctx, int64_t t) {
    auto& self = *static_cast<Tally*>(const_cast<void*>(ctx));
    self.runs[t].fetch_add(1, std::memory_order_relaxed);
    for (volatile int i = 0; i < self.spin; ++i) {
    }
    return true;
  }

  void ExpectEachOnce() const {
    for (size_t t = 0; t < runs.size(); ++t) {
      ASSERT_EQ(runs[t].load(), 1) << "tile " << t << " of " << runs.size();
    }
  }
};

TEST(TileRunner, EveryTileOnceAcrossTileAndThreadCounts) {
  // The thread count changes between rounds (a new pool each time), and
  // tiny tiles make the hand-offs dominate.
  for (int threads : {1, 2, 3, 5, 8, 2}) {
    Pool pool(threads);
    for (int round = 0; round < 20; ++round) {
      for (int64_t tiles = 1; tiles <= 40; ++tiles) {
        Tally tally(tiles, (round % 3) * 50);
        ASSERT_TRUE(RunTiles(pool.device, tiles, &Tally::Tile, &tally));
        tally.ExpectEachOnce();
      }
    }
  }
}

TEST(TileRunner, ManyDevicesAtOnceMoreThanTheSlots) {
  // Each caller thread has a device of its own, more of them than the
  // runner's slots; those that find none must still get every tile done.
  constexpr int kDevices = 80;
  std::vector<std::unique_ptr<Pool>> pools;
  for (int d = 0; d < kDevices; ++d) pools.push_back(std::make_unique<Pool>(1 + d % 4));
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int d = 0; d < kDevices; ++d) {
    callers.emplace_back([&, d] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < 25; ++round) {
        const int64_t tiles = 1 + (d * 7 + round) % 40;
        Tally tally(tiles, round % 2 ? 20 : 0);
        if (!RunTiles(pools[d]->device, tiles, &Tally::Tile, &tally)) failures.fetch_add(1);
        for (const auto& r : tally.runs) {
          if (r.load() != 1) failures.fetch_add(1);
        }
      }
    });
  }
  go.store(true);
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(TileRunner, OneDeviceFromSeveralCallers) {
  // Different networks of one instance share its device and may run at once.
  Pool pool(4);
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 200; ++round) {
        const int64_t tiles = 1 + (c * 13 + round) % 40;
        Tally tally(tiles);
        if (!RunTiles(pool.device, tiles, &Tally::Tile, &tally)) failures.fetch_add(1);
        for (const auto& r : tally.runs) {
          if (r.load() != 1) failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
}

// Tiles that fail (or throw) from tile `first_bad` on; tiles record when they
// start and finish, so the test can see that nothing is still running once
// the runner has returned.
struct Faulty {
  enum Mode { kFail, kThrowBadAlloc, kThrowOther };
  Faulty(int64_t tiles, int64_t first_bad, Mode mode) : first_bad(first_bad), mode(mode) {
    (void)tiles;
  }
  int64_t first_bad;
  Mode mode;
  std::atomic<int> started{0}, finished{0};

  static bool Tile(const void* ctx, int64_t t) {
    auto& self = *static_cast<Faulty*>(const_cast<void*>(ctx));
    self.started.fetch_add(1);
    // Slow enough that helpers are mid-tile when the bad one comes.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    self.finished.fetch_add(1);
    if (t < self.first_bad) return true;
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
  for (auto mode : {Faulty::kFail, Faulty::kThrowBadAlloc, Faulty::kThrowOther}) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode << ", " << threads << " threads");
      Pool pool(threads);
      for (int64_t first_bad : {0, 5, 31}) {
        auto faulty = std::make_unique<Faulty>(32, first_bad, mode);
        EXPECT_FALSE(RunTiles(pool.device, 32, &Faulty::Tile, faulty.get()));
        const int started = faulty->started.load();
        EXPECT_EQ(started, faulty->finished.load()) << "a tile was still running";
        EXPECT_LE(started, 32);
        // Nothing of this division starts afterwards.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(started, faulty->started.load());
      }
      // The division's slot is free again: the next ones run normally and
      // still spread over the pool.
      for (int round = 0; round < 50; ++round) {
        Tally tally(16, 1000);
        ASSERT_TRUE(RunTiles(pool.device, 16, &Tally::Tile, &tally));
        tally.ExpectEachOnce();
      }
    }
  }
}

}  // namespace
