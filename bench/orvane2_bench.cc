// Speed of the three networks against the machine's own matrix-multiply
// rate, for 1, 2 and all threads, in one process.
//
// Reference rate for T threads: a 2048 x 2048 x 2048 product whose output
// rows are split into T slices, each computed by one thread with a
// single-threaded dnnl_sgemm call. The networks' rate counts 2 x the
// multiply-adds whose taps meet data.

#include <dnnl.h>
#include <omp.h>

#include <algorithm>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "networks/cnn_shape.h"
#include "orvane2/orvane2.h"
#include "support/synthetic.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Multiply-adds of one CNN run whose taps meet data (edge frames of each
// convolution see fewer taps).
double CnnMacs(const orvane2::CnnShape& s) {
  const double N = s.N, T = s.T, C = s.C, F = s.F, C1 = s.C1, C2 = s.C2, K = s.K;
  return T * 4096 * 4 * C                  // aux product
         + (7 * N - 12) * F * C1           // conv1
         + (3 * N / 2 - 1) * C1 * C2       // conv2
         + (3 * T - 1) * C2 * 4 * C        // conv3
         + 126 * (3 * T - 2) * C * C       // stream layers
         + (3 * T - 1) * 4 * C * 2 * C     // up1
         + (6 * T - 1) * 2 * C * C         // up2
         + (7 * N - 12) * C * K;           // output convolution
}

constexpr double kFfnnMacs = 50.0 * (615 * 2048 + 2048 * 2048 * 2 + 2048 * 1024);

// The reference product for one thread count; Run() times one evaluation.
class Reference {
 public:
  explicit Reference(int threads) : threads_(threads), a_(kN * kN), b_(kN * kN), c_(kN * kN) {
    orvane2::synthetic::Rng rng(7);
    for (auto& x : a_) x = rng.Uniform(-1, 1);
    for (auto& x : b_) x = rng.Uniform(-1, 1);
    Run();  // the first call pays for oneDNN's code generation
  }

  double Run() {
    const auto t0 = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 1; t < threads_; ++t) workers.emplace_back([this, t] { Slice(t); });
    Slice(0);
    for (auto& w : workers) w.join();
    return Seconds(t0, Clock::now());
  }

  static double Flop() { return 2.0 * kN * kN * kN; }

 private:
  static constexpr int64_t kN = 2048;

  void Slice(int t) {
    omp_set_num_threads(1);
    const int64_t r0 = kN * t / threads_, r1 = kN * (t + 1) / threads_;
    dnnl_sgemm('N', 'N', r1 - r0, kN, kN, 1.0f, a_.data() + r0 * kN, kN, b_.data(), kN, 0.0f,
               c_.data() + r0 * kN, kN);
  }

  int threads_;
  std::vector<float> a_, b_, c_;
};

struct Network {
  const char* name;
  int32_t (*run)(void*, const float*, float*);
  int64_t frames, features, outputs;
  double macs;
  int runs_per_round;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 9;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      rounds = 2;
    } else {
      std::fprintf(stderr, "usage: orvane2-bench [--quick]\n");
      return 2;
    }
  }
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> thread_counts = {1};
  if (cores >= 2) thread_counts.push_back(2);
  if (cores > 2) thread_counts.push_back(cores);

  const Network networks[] = {
      {"FFNN", RunFFNN, 50, 615, 50 * 1024, kFfnnMacs, 5},
      {"CNN1", RunCNN1, 1000, 1030, 1000 * 6, CnnMacs(orvane2::kCnn1Shape), 2},
      {"CNN2", RunCNN2, 800, 1036, 800 * 71, CnnMacs(orvane2::kCnn2Shape), 1},
  };

  std::printf("cores: %d\n", cores);
  std::printf("%-6s %7s %12s %10s %14s %7s\n", "net", "threads", "median ms", "GFLOP/s",
              "ref GFLOP/s", "ratio");
  for (int threads : thread_counts) {
    Reference reference(threads);
    char token[ORVANE2_TOKEN_BYTES];
    const auto i0 = Clock::now();
    if (!Initialize(threads, token)) {
      std::fprintf(stderr, "Initialize(%d) failed\n", threads);
      return 1;
    }
    const auto i1 = Clock::now();
    void* handle = orvane2_handle_from_token(token);
    if (handle == nullptr) {
      std::fprintf(stderr, "cannot read the handle token\n");
      return 1;
    }
    struct Row {
      std::vector<float> in, out;
      std::vector<double> times;
    };
    std::vector<Row> rows(std::size(networks));
    for (size_t k = 0; k < rows.size(); ++k) {
      const Network& net = networks[k];
      rows[k].in.resize(net.frames * net.features);
      rows[k].out.resize(net.outputs);
      orvane2::synthetic::FillOrdinaryInput(rows[k].in.data(), net.frames, net.features, 42);
      net.run(handle, rows[k].in.data(), rows[k].out.data());  // warm-up: kernels, pages
    }
    // Rounds interleave the reference with the networks so that a drift in
    // the machine's speed affects both sides of each ratio alike.
    std::vector<double> reference_times;
    for (int round = 0; round < rounds; ++round) {
      reference_times.push_back(reference.Run());
      for (size_t k = 0; k < rows.size(); ++k) {
        const Network& net = networks[k];
        for (int r = 0; r < net.runs_per_round; ++r) {
          const auto t0 = Clock::now();
          if (!net.run(handle, rows[k].in.data(), rows[k].out.data())) {
            std::fprintf(stderr, "%s run failed\n", net.name);
            return 1;
          }
          rows[k].times.push_back(Seconds(t0, Clock::now()));
        }
      }
    }
    const double ref = Reference::Flop() / Median(reference_times) / 1e9;
    for (size_t k = 0; k < rows.size(); ++k) {
      const Network& net = networks[k];
      const double median = Median(rows[k].times);
      const double gflops = 2.0 * net.macs / median / 1e9;
      std::printf("%-6s %7d %12.3f %10.1f %14.1f %7.3f\n", net.name, threads, median * 1e3, gflops,
                  ref, gflops / ref);
    }
    const auto f0 = Clock::now();
    Finalize(handle);
    const auto f1 = Clock::now();
    std::printf("Initialize + Finalize (%d threads): %.1f ms + %.1f ms\n", threads,
                Seconds(i0, i1) * 1e3, Seconds(f0, f1) * 1e3);
    std::fflush(stdout);
  }
  return 0;
}
