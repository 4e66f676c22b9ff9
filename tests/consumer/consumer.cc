// One instance, one FFNN run, released: enough to show that the installed
// header, library and package fit together.
#include <orvane2/orvane2.h>

#include <cstdio>
#include <vector>

int main() {
  char token[ORVANE2_TOKEN_BYTES];
  if (Initialize(1, token) != 1) return 1;
  void* const handle = orvane2_handle_from_token(token);
  if (handle == nullptr) return 2;
  std::vector<float> in(ORVANE2_FFNN_INPUT_FLOATS, 0.25f);
  std::vector<float> out(ORVANE2_FFNN_OUTPUT_FLOATS, -1.0f);
  const int32_t ran = RunFFNN(handle, in.data(), out.data());
  Finalize(handle);
  if (ran != 1) return 3;
  std::printf("consumer: FFNN ran, output[0] = %g\n", out[0]);
  return 0;
}
