/* Public interface of liborvane2: the six entry points a host calls. */
#ifndef ORVANE2_ORVANE2_H_
#define ORVANE2_ORVANE2_H_

#include <stdint.h>

#if defined(ORVANE2_BUILDING_LIBRARY)
#define ORVANE2_API __attribute__((visibility("default")))
#else
#define ORVANE2_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the handle token that Initialize writes. */
#define ORVANE2_TOKEN_BYTES 50

/* Element counts of the network arrays. */
#define ORVANE2_FFNN_INPUT_FLOATS 30750   /* 50 x 615 */
#define ORVANE2_FFNN_OUTPUT_FLOATS 51200  /* 50 x 1024 */
#define ORVANE2_CNN1_INPUT_FLOATS 1030000 /* 1000 x 1030 */
#define ORVANE2_CNN1_OUTPUT_FLOATS 6000   /* 1000 x 6 */
#define ORVANE2_CNN2_INPUT_FLOATS 828800  /* 800 x 1036 */
#define ORVANE2_CNN2_OUTPUT_FLOATS 56800  /* 800 x 71 */

/* Largest thread_count that Initialize accepts. */
#define ORVANE2_MAX_THREADS 1024

/* Creates an instance with thread_count worker threads and writes its
   50-byte handle token into token. Returns 1 on success, 0 on failure (in
   which case nothing is written and nothing stays allocated). thread_count
   must be 1 to ORVANE2_MAX_THREADS: beyond that the pool takes seconds to
   shut down, and a worker thread that cannot be started fails the call. */
ORVANE2_API int32_t Initialize(int32_t thread_count, char* token);

/* Destroys an instance; a null handle is ignored. */
ORVANE2_API void Finalize(void* handle);

/* Run one network: 1 on success, 0 on failure (output untouched). */
ORVANE2_API int32_t RunFFNN(void* handle, const float* input, float* output);
ORVANE2_API int32_t RunCNN1(void* handle, const float* input, float* output);
ORVANE2_API int32_t RunCNN2(void* handle, const float* input, float* output);
/* This library carries no DURNN: always 0. */
ORVANE2_API int32_t RunDURNN(void* handle, const float* input, float* output);

#ifdef __cplusplus
}
#endif

#endif /* ORVANE2_ORVANE2_H_ */
