/* liborvane2: the neural-network stage of one voice of a speech synthesiser.
   The six entry points a host calls, and the reader of the handle token.

   Use:
     char token[ORVANE2_TOKEN_BYTES];
     Initialize(threads, token)                 1: an instance exists
     handle = orvane2_handle_from_token(token)  its handle
     RunFFNN / RunCNN1 / RunCNN2(handle, in, out), any number of times
     Finalize(handle)

   Arrays: float32, frame-major (frame after frame, the features of a frame
   innermost), of the fixed sizes below. A run reads exactly the input count
   of floats and writes exactly the output count. Inputs are not validated:
   NaN and infinities propagate to the outputs.

   Results: 1 success, 0 failure. Initialize fails for a thread_count outside
   1..ORVANE2_MAX_THREADS, a null token, or too little memory; it then writes
   no token and keeps nothing. A run fails for a null handle or a null array,
   an overlapping run (below), or a product the matrix kernel could not
   compute (out of memory), and then leaves output untouched; the instance
   stays usable. RunDURNN always fails.

   Threads: every run is synchronous. Different networks of one instance may
   run at the same time; runs of the same network on one instance must not
   overlap (an overlapping run is refused, returns 0). Finalize must not
   overlap any run on its handle. Instances are independent of one another.

   A handle is tested for null only: a finalized or foreign handle is not
   detected and must not be passed. */
#ifndef ORVANE2_ORVANE2_H_
#define ORVANE2_ORVANE2_H_

#include <stddef.h>
#include <stdint.h>

#if defined(ORVANE2_BUILDING_LIBRARY)
#define ORVANE2_API __attribute__((visibility("default")))
#else
#define ORVANE2_API
#endif

/* C89 has no inline keyword; GCC and Clang take __inline__ in every mode. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define ORVANE2_INLINE inline
#elif defined(__GNUC__)
#define ORVANE2_INLINE __inline__
#else
#define ORVANE2_INLINE
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The handle token that Initialize writes: exactly 50 bytes, no terminator;
   the byte after them is left as it was. */
#define ORVANE2_TOKEN_BYTES 50

/* Largest thread_count Initialize accepts; the smallest is 1. Beyond it the
   pool would take seconds to shut down and grow a table with the square of
   the count. */
#define ORVANE2_MAX_THREADS 1024

/* Element counts of the network arrays (frames x features). */
#define ORVANE2_FFNN_INPUT_FLOATS 30750   /* 50 x 615 */
#define ORVANE2_FFNN_OUTPUT_FLOATS 51200  /* 50 x 1024 */
#define ORVANE2_CNN1_INPUT_FLOATS 1030000 /* 1000 x 1030 */
#define ORVANE2_CNN1_OUTPUT_FLOATS 6000   /* 1000 x 6 */
#define ORVANE2_CNN2_INPUT_FLOATS 828800  /* 800 x 1036 */
#define ORVANE2_CNN2_OUTPUT_FLOATS 56800  /* 800 x 71 */

/* Creates an instance with thread_count worker threads and writes its handle
   token into token (at least ORVANE2_TOKEN_BYTES writable bytes). A worker
   thread that cannot be started fails the call cleanly. */
ORVANE2_API int32_t Initialize(int32_t thread_count, char* token);

/* Destroys an instance; a null handle is ignored. */
ORVANE2_API void Finalize(void* handle);

/* Run one network on input, writing output. */
ORVANE2_API int32_t RunFFNN(void* handle, const float* input, float* output);
ORVANE2_API int32_t RunCNN1(void* handle, const float* input, float* output);
ORVANE2_API int32_t RunCNN2(void* handle, const float* input, float* output);
/* This library carries no DURNN. */
ORVANE2_API int32_t RunDURNN(void* handle, const float* input, float* output);

/* The handle inside a token written by Initialize, or NULL when the token is
   not one: its 50 bytes must unscramble to the library's 19-character
   identity followed by the handle in decimal, right-aligned in 31 columns
   (spaces, then digits without a leading zero), nonzero and within 64 bits.
   Reads at most 50 bytes; a null token gives NULL. */
static ORVANE2_INLINE void* orvane2_handle_from_token(const char* token) {
  /* Initialize stores plain character i, XOR-ed with 0x5A + 29 i and rotated
     left by 1 + i % 7 bits, at token byte (7 i + 3) % 50. */
  const char* const identity = "ORVANE2-NEURALVOICE";
  uint64_t value = 0;
  int digits = 0;
  int i;
  if (token == NULL) return NULL;
  for (i = 0; i < ORVANE2_TOKEN_BYTES; ++i) {
    const unsigned int b = (unsigned char)token[(7 * i + 3) % ORVANE2_TOKEN_BYTES];
    const unsigned int r = 1u + (unsigned int)(i % 7);
    const unsigned int key = (0x5Au + 29u * (unsigned int)i) & 0xFFu;
    const int c = (int)((((b >> r) | (b << (8u - r))) ^ key) & 0xFFu);
    if (i < 19) {
      if (c != identity[i]) return NULL;
    } else if (c == ' ') {
      if (digits > 0) return NULL; /* not right-aligned */
    } else if (c >= '0' && c <= '9') {
      const uint64_t digit = (uint64_t)(c - '0');
      if (digits == 0 && digit == 0) return NULL; /* a leading zero, or a null handle */
      if (value > (UINT64_MAX - digit) / 10u) return NULL;
      value = value * 10u + digit;
      ++digits;
    } else {
      return NULL;
    }
  }
  if (digits == 0) return NULL;
#if UINTPTR_MAX < UINT64_MAX
  if (value > UINTPTR_MAX) return NULL;
#endif
  return (void*)(uintptr_t)value;
}

#ifdef __cplusplus
}
#endif

#endif /* ORVANE2_ORVANE2_H_ */
