#include "tools/make_parameters/fills.h"

#include <algorithm>
#include <cmath>

#include "support/synthetic.h"
#include "tools/make_parameters/parallel.h"

namespace orvane2 {
namespace make_parameters {
namespace {

using synthetic::Rng;

// Each chunk of an array draws from its own seed, derived from the set, the
// array's number and the chunk's number only, so that the values do not
// depend on how the chunks are spread over threads.
constexpr int64_t kFillChunk = int64_t{1} << 18;

uint64_t ChunkSeed(uint64_t set, uint64_t array, uint64_t chunk) {
  Rng a(set);
  Rng b(a.NextU64() ^ (array * 0x9E3779B97F4A7C15ull));
  Rng c(b.NextU64() ^ (chunk * 0xD1B54A32D192ED03ull));
  return c.NextU64();
}

}  // namespace

void RunFillJobs(uint64_t set, const std::vector<FillJob>& jobs) {
  struct Chunk {
    size_t job;
    int64_t begin, end, number;
  };
  std::vector<Chunk> chunks;
  for (size_t j = 0; j < jobs.size(); ++j) {
    int64_t number = 0;
    for (int64_t begin = 0; begin < jobs[j].count; begin += kFillChunk) {
      chunks.push_back({j, begin, std::min(jobs[j].count, begin + kFillChunk), number++});
    }
  }
  ParallelFor(static_cast<int64_t>(chunks.size()), 1, [&](int64_t first, int64_t last) {
    for (int64_t k = first; k < last; ++k) {
      const Chunk& chunk = chunks[k];
      const FillJob& job = jobs[chunk.job];
      Rng rng(ChunkSeed(set, chunk.job, chunk.number));
      for (int64_t i = chunk.begin; i < chunk.end; ++i) {
        float v = job.a;
        if (job.kind == FillJob::kNormal) {
          v = rng.Normal() * job.a;
        } else if (job.kind == FillJob::kUniform) {
          v = std::min(job.b, std::max(job.a, rng.Uniform(job.a, job.b)));
        }
        job.data[i] = v;
      }
    }
  });
}

float StdDev(double gain_squared, int64_t fan_in) {
  return static_cast<float>(std::sqrt(gain_squared / static_cast<double>(fan_in)));
}

}  // namespace make_parameters
}  // namespace orvane2
