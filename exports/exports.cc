// The six entry points a host calls. No exception may cross into the host:
// each entry catches everything and reports it as failure.

#include "exports/handle_token.h"
#include "orvane2/orvane2.h"
#include "voice/neural_voice.h"

namespace {

orvane2::NeuralVoice* Voice(void* handle) { return static_cast<orvane2::NeuralVoice*>(handle); }

// The shared shape of the four run exports: null handle, the instance's run
// entry, its result as 1 or 0, and no exception let through.
int32_t RunExport(void* handle, bool (orvane2::NeuralVoice::*run)(const float*, float*),
                  const float* input, float* output) {
  if (handle == nullptr) return 0;
  try {
    return (Voice(handle)->*run)(input, output) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

extern "C" {

ORVANE2_API int32_t Initialize(int32_t thread_count, char* token) {
  // Work is divided among the pool's workers, so a pool without one would
  // leave the first matrix product waiting forever. Above the bound, the
  // pool's shutdown grows much faster than its size (2 s at 2,048 threads,
  // 30 s at 4,096), and Eigen's own limit, 1 << 16, is far beyond that.
  if (token == nullptr || thread_count < 1 || thread_count > ORVANE2_MAX_THREADS) return 0;
  orvane2::NeuralVoice* voice = nullptr;
  try {
    voice = new orvane2::NeuralVoice(thread_count);
    // The constructor reports a failure of its parts by holding neither.
    if (voice->pool == nullptr || voice->network == nullptr) {
      delete voice;
      return 0;
    }
    const int32_t written = orvane2::MakeHandleToken(voice, token);
    // Without a token the host could never release the instance.
    if (written != 1) delete voice;
    return written;
  } catch (...) {
    delete voice;
    return 0;
  }
}

ORVANE2_API void Finalize(void* handle) { delete Voice(handle); }

ORVANE2_API int32_t RunFFNN(void* handle, const float* input, float* output) {
  return RunExport(handle, &orvane2::NeuralVoice::RunFFNN, input, output);
}

ORVANE2_API int32_t RunCNN1(void* handle, const float* input, float* output) {
  return RunExport(handle, &orvane2::NeuralVoice::RunCNN1, input, output);
}

ORVANE2_API int32_t RunCNN2(void* handle, const float* input, float* output) {
  return RunExport(handle, &orvane2::NeuralVoice::RunCNN2, input, output);
}

ORVANE2_API int32_t RunDURNN(void* handle, const float* input, float* output) {
  return RunExport(handle, &orvane2::NeuralVoice::RunDURNN, input, output);
}

}  // extern "C"
