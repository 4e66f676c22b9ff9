/* The public header as a strict C89 host sees it: every warning an error,
   included twice, the token reader called. */
/* clang-format off */
#include <orvane2/orvane2.h>
#include <orvane2/orvane2.h>
/* clang-format on */

int main(void) {
  char token[ORVANE2_TOKEN_BYTES] = {0};
  return orvane2_handle_from_token(token) == NULL ? 0 : 1;
}
