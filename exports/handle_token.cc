#include "exports/handle_token.h"

#include <cstring>

namespace orvane2 {

namespace {

// The host holds the same text and refuses a token that does not start with
// it; it occurs nowhere else in the library.
constexpr char kIdentity[] = "ORVANE2-NEURALVOICE";
constexpr int kIdentityLength = sizeof(kIdentity) - 1;
static_assert(kIdentityLength == 19, "the host reads a 19-character identity");

// Any 64-bit address has at most 20 digits, so 31 columns always fit it.
constexpr int kAddressColumns = kHandleTokenBytes - kIdentityLength;
static_assert(kAddressColumns >= 20, "the widest address must fit its field");

// Plain character i goes to token byte (7 i + 3) mod 50; 7 is coprime to 50,
// so every byte is hit once. The host applies the inverse of each step.
int Placement(int i) { return (7 * i + 3) % kHandleTokenBytes; }
unsigned char Key(int i) { return static_cast<unsigned char>(0x5A + 29 * i); }
int Rotation(int i) { return 1 + i % 7; }

unsigned char RotateLeft(unsigned char b, int r) {
  return static_cast<unsigned char>((b << r) | (b >> (8 - r)));
}

}  // namespace

int32_t MakeHandleToken(const void* instance, char* token) {
  if (token == nullptr) return 0;
  // The digits are written by hand: a stream would follow the host's global
  // locale, which may group them ("94,619,611,026,608") into a text of the
  // same length that the host's reader refuses.
  char plain[kHandleTokenBytes];
  std::memcpy(plain, kIdentity, kIdentityLength);
  std::memset(plain + kIdentityLength, ' ', kAddressColumns);
  uint64_t address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(instance));
  int pos = kHandleTokenBytes;
  do {
    plain[--pos] = static_cast<char>('0' + address % 10);
    address /= 10;
  } while (address != 0);

  // Formed aside first: the host's buffer is either fully written or untouched.
  unsigned char scrambled[kHandleTokenBytes];
  for (int i = 0; i < kHandleTokenBytes; ++i) {
    const unsigned char b = static_cast<unsigned char>(plain[i]) ^ Key(i);
    scrambled[Placement(i)] = RotateLeft(b, Rotation(i));
  }
  std::memcpy(token, scrambled, kHandleTokenBytes);
  return 1;
}

}  // namespace orvane2
