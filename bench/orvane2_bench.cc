// Speed of the three networks against the machine's FMA limit, for one
// thread and for all of them, in one process.
//
// The limit for T threads: T threads each running independent chains of
// fused multiply-adds on the widest vectors that both the processor and
// oneDNN's instruction-set cap allow (ONEDNN_MAX_CPU_ISA), so no kernel can
// beat it. It is measured in rounds interleaved with the networks, and every
// figure is a median, because the machines this runs on are shared and
// their speed drifts from minute to minute.
//
// A network's rate counts 2 x the multiply-adds whose taps meet data. On a
// processor with AVX-512 the benchmark then runs itself again with
// ONEDNN_MAX_CPU_ISA=AVX2 against the 256-bit limit, so that the AVX2 path
// is measured on every machine.

#include <dnnl.h>
#include <immintrin.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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

// ------------------------------------------------------------ the limit

// Twelve independent chains hide the FMA latency (4 cycles) behind two
// FMA ports with room to spare; distinct start values keep the compiler
// from merging them.
constexpr int kChains = 12;

__attribute__((target("avx512f"), noinline)) float Chains512(int64_t iterations) {
  __m512 acc[kChains];
  for (int i = 0; i < kChains; ++i) acc[i] = _mm512_set1_ps(1.0f + 0.01f * i);
  const __m512 m = _mm512_set1_ps(0.999999f), a = _mm512_set1_ps(1e-7f);
  for (int64_t it = 0; it < iterations; ++it) {
#pragma GCC unroll 12
    for (int i = 0; i < kChains; ++i) acc[i] = _mm512_fmadd_ps(acc[i], m, a);
  }
  __m512 sum = acc[0];
  for (int i = 1; i < kChains; ++i) sum = _mm512_add_ps(sum, acc[i]);
  float lanes[16];
  _mm512_storeu_ps(lanes, sum);
  return lanes[0];
}

__attribute__((target("avx2,fma"), noinline)) float Chains256(int64_t iterations) {
  __m256 acc[kChains];
  for (int i = 0; i < kChains; ++i) acc[i] = _mm256_set1_ps(1.0f + 0.01f * i);
  const __m256 m = _mm256_set1_ps(0.999999f), a = _mm256_set1_ps(1e-7f);
  for (int64_t it = 0; it < iterations; ++it) {
#pragma GCC unroll 12
    for (int i = 0; i < kChains; ++i) acc[i] = _mm256_fmadd_ps(acc[i], m, a);
  }
  __m256 sum = acc[0];
  for (int i = 1; i < kChains; ++i) sum = _mm256_add_ps(sum, acc[i]);
  float lanes[8];
  _mm256_storeu_ps(lanes, sum);
  return lanes[0];
}

// Without FMA, a multiply and an add per lane and step; SSE2 is always there.
__attribute__((noinline)) float Chains128(int64_t iterations) {
  __m128 acc[kChains];
  for (int i = 0; i < kChains; ++i) acc[i] = _mm_set1_ps(1.0f + 0.01f * i);
  const __m128 m = _mm_set1_ps(0.999999f), a = _mm_set1_ps(1e-7f);
  for (int64_t it = 0; it < iterations; ++it) {
#pragma GCC unroll 12
    for (int i = 0; i < kChains; ++i) acc[i] = _mm_add_ps(_mm_mul_ps(acc[i], m), a);
  }
  __m128 sum = acc[0];
  for (int i = 1; i < kChains; ++i) sum = _mm_add_ps(sum, acc[i]);
  return _mm_cvtss_f32(sum);
}

struct Isa {
  const char* name;
  int bits;
  float (*chains)(int64_t);
};

const Isa kAvx512{"AVX-512", 512, Chains512};
const Isa kAvx2{"AVX2+FMA", 256, Chains256};
const Isa kSse{"SSE2 (no FMA)", 128, Chains128};

std::string Upper(const char* s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// The widest vectors the processor has, lowered to oneDNN's cap when one is
// set: the cap decides which kernels the networks can use.
const Isa& LimitIsa(bool* capped) {
  __builtin_cpu_init();
  const bool has512 = __builtin_cpu_supports("avx512f");
  const bool has256 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const char* cap = std::getenv("ONEDNN_MAX_CPU_ISA");
  if (cap == nullptr) cap = std::getenv("DNNL_MAX_CPU_ISA");
  const std::string c = cap ? Upper(cap) : "";
  const bool cap256 = c == "AVX2" || c == "AVX2_VNNI" || c == "AVX";
  const bool cap128 = c == "SSE41";
  *capped = cap256 || cap128;
  if (has512 && !cap256 && !cap128) return kAvx512;
  if (has256 && !cap128) return kAvx2;
  return kSse;
}

// GFLOP/s of `threads` threads each running the chains for about `seconds`.
class Limit {
 public:
  explicit Limit(const Isa& isa) : isa_(isa) {
    // Calibrate the iterations of one thread to the wanted duration.
    int64_t n = 1 << 16;
    for (;;) {
      const auto t0 = Clock::now();
      sink_ = isa_.chains(n);
      const double s = Seconds(t0, Clock::now());
      if (s > 0.01) {
        iterations_ = static_cast<int64_t>(n * (kSeconds / s));
        break;
      }
      n *= 4;
    }
  }

  double Run(int threads) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        ready.fetch_add(1);
        while (!go.load()) {
        }
        sink_ = isa_.chains(iterations_);
      });
    }
    while (ready.load() < threads) {
    }
    const auto t0 = Clock::now();
    go.store(true);
    for (auto& w : workers) w.join();
    const double s = Seconds(t0, Clock::now());
    const double flops = 2.0 * threads * iterations_ * kChains * (isa_.bits / 32);
    return flops / s / 1e9;
  }

 private:
  static constexpr double kSeconds = 0.05;
  const Isa& isa_;
  int64_t iterations_ = 0;
  volatile float sink_ = 0;
};

// oneDNN's own rate on one large product (2048^3, output rows split among
// the threads, one single-threaded call each): what the inner kernel can
// give at best, for reading the rows against.
class SgemmReference {
 public:
  SgemmReference() : a_(kN * kN), b_(kN * kN), c_(kN * kN) {
    orvane2::synthetic::Rng rng(7);
    for (auto& x : a_) x = rng.Uniform(-1, 1);
    for (auto& x : b_) x = rng.Uniform(-1, 1);
    Run(1);  // the first call pays for code generation
  }

  double Run(int threads) {
    const auto t0 = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t)
      workers.emplace_back([this, t, threads] { Slice(t, threads); });
    Slice(0, threads);
    for (auto& w : workers) w.join();
    return 2.0 * kN * kN * kN / Seconds(t0, Clock::now()) / 1e9;
  }

 private:
  static constexpr int64_t kN = 2048;
  void Slice(int t, int threads) {
    omp_set_num_threads(1);
    const int64_t r0 = kN * t / threads, r1 = kN * (t + 1) / threads;
    dnnl_sgemm('N', 'N', r1 - r0, kN, kN, 1.0f, a_.data() + r0 * kN, kN, b_.data(), kN, 0.0f,
               c_.data() + r0 * kN, kN);
  }
  std::vector<float> a_, b_, c_;
};

// ---------------------------------------------------------- the networks

// Multiply-adds of one CNN run whose taps meet data (edge frames of each
// convolution see fewer taps).
double CnnMacs(const orvane2::CnnShape& s) {
  const double N = s.N, T = s.T, C = s.C, F = s.F, C1 = s.C1, C2 = s.C2, K = s.K;
  return T * 4096 * 4 * C               // aux product
         + (7 * N - 12) * F * C1        // conv1
         + (3 * N / 2 - 1) * C1 * C2    // conv2
         + (3 * T - 1) * C2 * 4 * C     // conv3
         + 126 * (3 * T - 2) * C * C    // stream layers
         + (3 * T - 1) * 4 * C * 2 * C  // up1
         + (6 * T - 1) * 2 * C * C      // up2
         + (7 * N - 12) * C * K;        // output convolution
}

constexpr double kFfnnMacs = 50.0 * (615 * 2048 + 2048 * 2048 * 2 + 2048 * 1024);

struct Network {
  const char* name;
  int32_t (*run)(void*, const float*, float*);
  int64_t frames, features, outputs;
  double macs;
  int runs_per_round;
  double target_one, target_all;  // fractions of the limit to reach
};

const Network kNetworks[] = {
    {"FFNN", RunFFNN, 50, 615, 50 * 1024, kFfnnMacs, 5, 0.45, 0.35},
    {"CNN1", RunCNN1, 1000, 1030, 1000 * 6, CnnMacs(orvane2::kCnn1Shape), 2, 0.70, 0.50},
    {"CNN2", RunCNN2, 800, 1036, 800 * 71, CnnMacs(orvane2::kCnn2Shape), 1, 0.75, 0.60},
};
constexpr int kNetworkCount = sizeof(kNetworks) / sizeof(kNetworks[0]);

struct Buffers {
  std::vector<float> in, out;
};

void* NewInstance(int threads) {
  char token[ORVANE2_TOKEN_BYTES];
  if (!Initialize(threads, token)) {
    std::fprintf(stderr, "Initialize(%d) failed\n", threads);
    std::exit(1);
  }
  void* handle = orvane2_handle_from_token(token);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot read the handle token\n");
    std::exit(1);
  }
  return handle;
}

double TimeRun(const Network& net, void* handle, Buffers& b) {
  const auto t0 = Clock::now();
  if (!net.run(handle, b.in.data(), b.out.data())) {
    std::fprintf(stderr, "%s run failed\n", net.name);
    std::exit(1);
  }
  return Seconds(t0, Clock::now());
}

int Bench(int rounds, bool rerun_avx2, const char* self) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  bool capped = false;
  const Isa& isa = LimitIsa(&capped);
  std::printf("cores: %d; FMA limit on %s (%d-bit vectors)%s\n", cores, isa.name, isa.bits,
              capped ? ", oneDNN capped by ONEDNN_MAX_CPU_ISA" : "");

  std::vector<Buffers> buffers(kNetworkCount);
  for (int k = 0; k < kNetworkCount; ++k) {
    const Network& net = kNetworks[k];
    buffers[k].in.resize(net.frames * net.features);
    buffers[k].out.resize(net.outputs);
    orvane2::synthetic::FillOrdinaryInput(buffers[k].in.data(), net.frames, net.features, 42);
  }

  // The first run after Initialize, before anything else in this process has
  // touched the parameters or generated oneDNN's kernels: what a host meets
  // on its first request.
  {
    const auto i0 = Clock::now();
    void* handle = NewInstance(cores);
    const double init = Seconds(i0, Clock::now());
    std::printf("first run after Initialize(%d) (%.1f ms), against the second:", cores, init * 1e3);
    for (int k = 0; k < kNetworkCount; ++k) {
      const double first = TimeRun(kNetworks[k], handle, buffers[k]);
      const double second = TimeRun(kNetworks[k], handle, buffers[k]);
      std::printf(" %s %.1f / %.1f ms%s", kNetworks[k].name, first * 1e3, second * 1e3,
                  k + 1 < kNetworkCount ? ";" : "\n");
    }
    Finalize(handle);
  }

  Limit limit(isa);
  SgemmReference sgemm;
  std::vector<int> thread_counts = {1};
  if (cores > 1) thread_counts.push_back(cores);
  double one_thread_limit = 0;
  bool all_met = true;

  std::printf("%-5s %7s %10s %9s %9s %7s %7s %8s\n", "net", "threads", "median ms", "GFLOP/s",
              "limit", "of limit", "target", "sgemm");
  for (int threads : thread_counts) {
    const auto i0 = Clock::now();
    void* handle = NewInstance(threads);
    const auto i1 = Clock::now();
    for (int k = 0; k < kNetworkCount; ++k) TimeRun(kNetworks[k], handle, buffers[k]);

    // Each round: the limit, oneDNN's large product, then the networks.
    std::vector<double> limits, sgemms;
    std::vector<std::vector<double>> times(kNetworkCount);
    for (int round = 0; round < rounds; ++round) {
      limits.push_back(limit.Run(threads));
      sgemms.push_back(sgemm.Run(threads));
      for (int k = 0; k < kNetworkCount; ++k) {
        for (int r = 0; r < kNetworks[k].runs_per_round; ++r) {
          times[k].push_back(TimeRun(kNetworks[k], handle, buffers[k]));
        }
      }
    }
    const double lim = Median(limits);
    const double ref = Median(sgemms);
    if (threads == 1) one_thread_limit = lim;
    for (int k = 0; k < kNetworkCount; ++k) {
      const Network& net = kNetworks[k];
      const double median = Median(times[k]);
      const double gflops = 2.0 * net.macs / median / 1e9;
      const double target = threads == 1 ? net.target_one : net.target_all;
      const bool met = gflops / lim >= target;
      all_met = all_met && met;
      std::printf("%-5s %7d %10.3f %9.1f %9.1f %7.3f%s %6.2f %8.3f\n", net.name, threads,
                  median * 1e3, gflops, lim, gflops / lim, met ? " " : "!", target, ref / lim);
    }
    const auto f0 = Clock::now();
    Finalize(handle);
    const auto f1 = Clock::now();
    std::printf("Initialize + Finalize (%d threads): %.1f ms + %.1f ms\n", threads,
                Seconds(i0, i1) * 1e3, Seconds(f0, f1) * 1e3);
    if (threads > 1) {
      const double share = lim / (threads * one_thread_limit);
      std::printf("all-thread limit = %.2f x %d x the 1-thread limit%s\n", share, threads,
                  share < 0.85 ? ": the threads share cores (or the machine is busy)" : "");
    }
    std::fflush(stdout);
  }
  std::printf(
      "targets %s (\"!\" marks a row under its target; sgemm: oneDNN's 2048^3 product "
      "against the same limit)\n",
      all_met ? "met" : "NOT met");

  if (rerun_avx2) {
    std::printf("\n-- again with ONEDNN_MAX_CPU_ISA=AVX2 --\n");
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      setenv("ONEDNN_MAX_CPU_ISA", "AVX2", 1);
      const std::string r = std::to_string(rounds);
      execl("/proc/self/exe", self, "--rounds", r.c_str(), static_cast<char*>(nullptr));
      std::perror("exec");
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return 1;
    all_met = all_met && WEXITSTATUS(status) == 0;
  }
  return all_met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 9;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      rounds = 3;
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: orvane2-bench [--quick | --rounds N]\n"
                   "exit status 0 when every row meets its target\n");
      return 2;
    }
  }
  // Once natively on an AVX-512 processor, once more under the AVX2 cap;
  // a run that already has a cap is the one it asked for.
  __builtin_cpu_init();
  const bool rerun = __builtin_cpu_supports("avx512f") &&
                     std::getenv("ONEDNN_MAX_CPU_ISA") == nullptr &&
                     std::getenv("DNNL_MAX_CPU_ISA") == nullptr;
  return Bench(rounds, rerun, argv[0]);
}
