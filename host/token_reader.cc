#include "host/token_reader.h"

#include <cstdint>
#include <cstring>

namespace orvane2 {
namespace host {

namespace {

static_assert(kTokenIdentityLength == 19, "the library writes a 19-character identity");
constexpr int kAddressColumns = kTokenBytes - kTokenIdentityLength;

// The library's steps, each undone in reverse order: plain character i was
// XOR-ed with Key(i), rotated left by Rotation(i) and stored at byte
// Placement(i).
int Placement(int i) { return (7 * i + 3) % kTokenBytes; }
unsigned char Key(int i) { return static_cast<unsigned char>(0x5A + 29 * i); }
int Rotation(int i) { return 1 + i % 7; }

unsigned char RotateRight(unsigned char b, int r) {
  return static_cast<unsigned char>((b >> r) | (b << (8 - r)));
}

}  // namespace

void UnscrambleToken(const char* token, char* plain50) {
  for (int i = 0; i < kTokenBytes; ++i) {
    const unsigned char b = static_cast<unsigned char>(token[Placement(i)]);
    plain50[i] = static_cast<char>(RotateRight(b, Rotation(i)) ^ Key(i));
  }
}

bool ReadHandleToken(const char* token, void** handle) {
  if (token == nullptr || handle == nullptr) return false;
  char plain[kTokenBytes];
  UnscrambleToken(token, plain);
  if (std::memcmp(plain, kTokenIdentity, kTokenIdentityLength) != 0) return false;

  // Exactly what a right-aligned decimal field holds: spaces, then digits to
  // the last column, without leading zeros.
  const char* field = plain + kTokenIdentityLength;
  int pos = 0;
  while (pos < kAddressColumns && field[pos] == ' ') ++pos;
  if (pos == kAddressColumns) return false;
  if (field[pos] == '0' && pos != kAddressColumns - 1) return false;
  uint64_t value = 0;
  for (; pos < kAddressColumns; ++pos) {
    const char c = field[pos];
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // The library never hands out a null instance.
  if (value == 0) return false;
  *handle = reinterpret_cast<void*>(static_cast<uintptr_t>(value));
  return true;
}

}  // namespace host
}  // namespace orvane2
