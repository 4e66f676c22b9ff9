// Google Benchmark of the two runtime entries on the shapes the networks
// use, for tuning the tile plan. Arguments: shape index, thread count.

#define EIGEN_USE_THREADS
#include <benchmark/benchmark.h>

#include <memory>
#include <unsupported/Eigen/CXX11/Tensor>

#include "runtime/xla/instance_runtime.h"
#include <vector>

#include "runtime/xla/executable_run_options.h"
#include "runtime/xla/runtime_conv2d.h"
#include "runtime/xla/runtime_matmul.h"
#include "support/synthetic.h"

namespace {

// Matmul rows use only frames, in_ch and out_ch and leave the rest zero. Convolution rows also use
// taps, stride, the two pads, in_dil and out_frames, the frame count the entry is told to write.
struct Shape {
  const char* name;
  bool matmul;
  int64_t frames, in_ch, out_ch, taps, stride, pad_l, pad_r, in_dil, out_frames;
};

// matmul: m = out_ch, n = frames, k = in_ch.
const Shape kShapes[] = {
    {"ffnn_l2", true, 50, 2048, 2048, 0, 0, 0, 0, 0, 0},
    {"cnn2_aux", true, 200, 4096, 1024, 0, 0, 0, 0, 0, 0},
    {"cnn2_conv1", false, 800, 1036, 1024, 7, 1, 3, 3, 1, 800},
    {"cnn2_conv2", false, 800, 1024, 1024, 3, 2, 0, 1, 1, 400},
    {"cnn2_stream", false, 200, 256, 256, 3, 1, 1, 1, 1, 200},
    {"cnn2_up1", false, 200, 1024, 512, 3, 1, 2, 1, 2, 400},
    {"cnn1_conv1", false, 1000, 1030, 512, 7, 1, 3, 3, 1, 1000},
    {"cnn1_stream", false, 250, 64, 64, 3, 1, 1, 1, 1, 250},
    {"cnn2_out", false, 800, 256, 71, 7, 1, 3, 3, 1, 800},
};

// Each case builds its own pool of `threads` workers and fills the input and the weights from seed
// 1, so every thread count of a shape sees the same numbers. Only the calls in the loop are timed.
void BM_Entry(benchmark::State& state) {
  const Shape& s = kShapes[state.range(0)];
  const int threads = static_cast<int>(state.range(1));
  xla::cpu::RuntimeThreadPool<> pool(threads);
  Eigen::ThreadPoolDevice device(&pool, threads);
  xla::ExecutableRunOptions options;
  options.set_intra_op_thread_pool(&device);
  orvane2::synthetic::Rng rng(1);
  const int64_t in_size = s.frames * s.in_ch;
  const int64_t w_size = (s.matmul ? 1 : s.taps) * s.in_ch * s.out_ch;
  const int64_t out_size = (s.matmul ? s.frames : s.out_frames) * s.out_ch;
  std::vector<float> in(in_size), w(w_size), out(out_size);
  for (auto& x : in) x = rng.Uniform(-1, 1);
  for (auto& x : w) x = rng.Uniform(-1, 1);
  double macs = 0;
  for (auto _ : state) {
    if (s.matmul) {
      // The weights are the first operand. For ffnn_l2 one call is 50 x 2048 x 2048 = 209,715,200
      // multiply-adds.
      __xla_cpu_runtime_EigenMatMulF32(&options, out.data(), w.data(), in.data(), s.out_ch,
                                       s.frames, s.in_ch, 0, 0);
      macs = double(s.frames) * s.in_ch * s.out_ch;
    } else {
      __xla_cpu_runtime_EigenConvF32(&options, out.data(), in.data(), w.data(), 1, 1, s.frames,
                                     s.in_ch, 1, s.taps, s.in_ch, s.out_ch, 1, s.out_frames, 1,
                                     s.stride, 0, 0, s.pad_l, s.pad_r, 1, s.in_dil, 1, 1, 1);
      // With an input dilation of 2, half of the taps fall on inserted gaps and are not counted.
      // For cnn2_up1 that is 400 x 3 x 1024 x 512 / 2 = 314,572,800.
      macs = double(s.out_frames) * s.taps * s.in_ch * s.out_ch / (s.in_dil == 2 ? 2 : 1);
    }
  }
  state.SetLabel(s.name);
  // The counter is multiplied by the iteration count and divided by the time, in powers of 1000,
  // so it reads as GFLOP/s.
  state.counters["GFLOPs"] =
      benchmark::Counter(2 * macs, benchmark::Counter::kIsIterationInvariantRate,
                         benchmark::Counter::kIs1000);
}

// Each of the nine shapes runs with 1, 2 and 8 threads, which makes 27 cases.
void Args(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < static_cast<int>(sizeof(kShapes) / sizeof(kShapes[0])); ++i) {
    for (int t : {1, 2, 8}) b->Args({i, t});
  }
}
// The work runs on the pool's threads, so the rate is taken against wall-clock time.
BENCHMARK(BM_Entry)->Apply(Args)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
