/* A complete host: one instance, one CNN1 run, a few of its outputs. */
#include <orvane2/orvane2.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  char token[ORVANE2_TOKEN_BYTES]; /* 50 bytes, no terminator */
  float* input = malloc(ORVANE2_CNN1_INPUT_FLOATS * sizeof(float));
  float* output = malloc(ORVANE2_CNN1_OUTPUT_FLOATS * sizeof(float));
  void* handle;
  long i;
  int frame;
  if (input == NULL || output == NULL) return 1;

  /* 1000 frames of 1030 features, frame after frame. */
  for (i = 0; i < ORVANE2_CNN1_INPUT_FLOATS; ++i) input[i] = (float)(i % 1030 % 21 - 10) / 10;

  if (Initialize(2, token) != 1) {
    fprintf(stderr, "Initialize failed\n");
    return 1;
  }
  handle = orvane2_handle_from_token(token);
  if (handle == NULL) {
    fprintf(stderr, "not a token of liborvane2\n");
    return 1;
  }
  if (RunCNN1(handle, input, output) != 1) {
    fprintf(stderr, "RunCNN1 failed\n");
    Finalize(handle);
    return 1;
  }
  /* 1000 frames of 6 values: the first three frames. */
  for (frame = 0; frame < 3; ++frame) {
    printf("frame %d:", frame);
    for (i = 0; i < 6; ++i) printf(" %9.4f", output[frame * 6 + i]);
    printf("\n");
  }
  Finalize(handle);
  free(input);
  free(output);
  return 0;
}
