// The handle token: the library's writer against the public reader of
// <orvane2/orvane2.h>, and the tokens that reader must refuse.

#include <cstring>
#include <locale>
#include <string>
#include <vector>

#include "exports/handle_token.h"
#include "orvane2/orvane2.h"
#include "tests/exports_library.h"

namespace orvane2 {
namespace testing {
namespace {

constexpr int kBytes = ORVANE2_TOKEN_BYTES;
constexpr unsigned char kUntouched = 0xCD;
constexpr char kIdentityText[] = "ORVANE2-NEURALVOICE";
constexpr int kIdentityColumns = sizeof kIdentityText - 1;
constexpr int kAddressColumns = 31;
const std::string kIdentity = kIdentityText;

// The identity and the right-aligned address fill the token exactly; the
// cases below count columns from 19. The library's writer and the public
// header must agree on the size the host allocates.
static_assert(kIdentityColumns == 19 && kIdentityColumns + kAddressColumns == kBytes,
              "the identity and the address field must fill the token");
static_assert(kHandleTokenBytes == ORVANE2_TOKEN_BYTES,
              "the writer's token size must be the public header's");

// Scrambles any plain text of 50 characters the way the library's writer
// does: character i is XOR-ed with 0x5A + 29 i, rotated left by 1 + i % 7
// bits and stored at byte (7 i + 3) % 50. Written here from that rule, not
// from either side's code, so that it can make the tokens the writer never
// would; the round-trip test holds it to the writer's output.
std::string Scramble(const std::string& plain) {
  std::string token(kBytes, '\0');
  for (int i = 0; i < kBytes; ++i) {
    const unsigned b = (static_cast<unsigned char>(plain.at(i)) ^ (0x5Au + 29u * i)) & 0xFFu;
    const unsigned r = 1 + i % 7;
    token[(7 * i + 3) % kBytes] = static_cast<char>(((b << r) | (b >> (8 - r))) & 0xFFu);
  }
  return token;
}

// The plain text a token must carry: the identity, then the address in
// decimal right-aligned in 31 columns.
std::string PlainText(uint64_t address) {
  const std::string digits = std::to_string(address);
  return kIdentity + std::string(kAddressColumns - digits.size(), ' ') + digits;
}

uintptr_t Read(const std::string& token) {
  return reinterpret_cast<uintptr_t>(orvane2_handle_from_token(token.data()));
}

// The writer produces exactly the scrambled plain text, only in the first 50
// bytes, the same for the same address, and the reader gets the address back.
TEST(HandleTokenTest, WriterMatchesReaderForEveryAddressLength) {
  struct Case {
    uint64_t address;
    int spaces;
  };
  const Case cases[] = {
      {0xFFFFFFFFFFFFFFFFull, 11},  // 18446744073709551615, the widest
      {123456789012ull, 19},        // 12 digits: spaces at 19..37, digits at 38..49
      {0x00007F3A12345678ull, 16},  // a typical user-space address, 15 digits
      {64, 29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string plain = PlainText(c.address);
    ASSERT_EQ(plain.size(), 50u);
    ASSERT_EQ(plain.find_first_not_of(' ', 19), static_cast<size_t>(19 + c.spaces));

    const void* instance = reinterpret_cast<const void*>(static_cast<uintptr_t>(c.address));
    unsigned char token[kBytes + 8];
    std::memset(token, kUntouched, sizeof token);
    ASSERT_EQ(MakeHandleToken(instance, reinterpret_cast<char*>(token)), 1);
    EXPECT_EQ(std::memcmp(token, Scramble(plain).data(), kBytes), 0);
    for (size_t i = kBytes; i < sizeof token; ++i) EXPECT_EQ(token[i], kUntouched) << i;

    unsigned char again[kBytes];
    ASSERT_EQ(MakeHandleToken(instance, reinterpret_cast<char*>(again)), 1);
    EXPECT_EQ(std::memcmp(token, again, kBytes), 0);

    EXPECT_EQ(reinterpret_cast<uintptr_t>(
                  orvane2_handle_from_token(reinterpret_cast<const char*>(token))),
              c.address);
  }
}

// A host may install a global locale that groups digits; the token must
// still carry the plain digits the reader expects.
class GroupingPunct : public std::numpunct<char> {
 protected:
  char do_thousands_sep() const override { return ','; }
  std::string do_grouping() const override { return "\3"; }
};

class ScopedGlobalLocale {
 public:
  explicit ScopedGlobalLocale(const std::locale& locale) : previous_(std::locale::global(locale)) {}
  ~ScopedGlobalLocale() { std::locale::global(previous_); }

 private:
  std::locale previous_;
};

TEST(HandleTokenTest, HostLocaleDoesNotChangeTheDigits) {
  const ScopedGlobalLocale grouping(std::locale(std::locale::classic(), new GroupingPunct));
  for (uint64_t address : {0xFFFFFFFFFFFFFFFFull, 0x00007F3A12345678ull, 1234ull}) {
    SCOPED_TRACE(address);
    const void* instance = reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
    char token[kBytes];
    ASSERT_EQ(MakeHandleToken(instance, token), 1);
    // Plain decimal digits: the same bytes as the classic locale's text.
    EXPECT_EQ(std::memcmp(token, Scramble(PlainText(address)).data(), kBytes), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(orvane2_handle_from_token(token)), address);
  }
}

// The scrambling hides the text: neither the identity nor the run of spaces
// stands in the token as it is.
TEST(HandleTokenTest, TokenDoesNotCarryThePlainTextAsItIs) {
  char token[kBytes];
  ASSERT_EQ(MakeHandleToken(reinterpret_cast<const void*>(uintptr_t{64}), token), 1);
  const std::string bytes(token, kBytes);
  EXPECT_EQ(bytes.find("ORVANE2"), std::string::npos);
  EXPECT_EQ(bytes.find("    "), std::string::npos);
}

// Only the identity followed by a right-aligned decimal number that fits 64
// bits and is not zero gives a handle.
TEST(HandleTokenTest, ReaderAcceptsOnlyWellFormedText) {
  const std::string spaces11(11, ' ');
  struct Case {
    std::string plain;
    uint64_t value;  // 0: refused
  };
  const Case cases[] = {
      {PlainText(0xFFFFFFFFFFFFFFFFull), 0xFFFFFFFFFFFFFFFFull},
      {PlainText(1), 1},
      {PlainText(1000000000000000000ull), 1000000000000000000ull},
      // Beyond 64 bits.
      {kIdentity + spaces11 + "18446744073709551616", 0},  // one past the top
      {kIdentity + spaces11 + "99999999999999999999", 0},
      {kIdentity + std::string(10, ' ') + "100000000000000000000", 0},  // 21 digits
      // Not a right-aligned number.
      {kIdentity + std::string(31, ' '), 0},                   // no digits
      {kIdentity + "1234" + std::string(27, ' '), 0},          // left-aligned
      {kIdentity + std::string(26, ' ') + "1234 ", 0},         // one column short
      {kIdentity + std::string(26, ' ') + "12 34", 0},         // gap
      {kIdentity + std::string(30, ' ') + "0", 0},             // a null instance
      {kIdentity + std::string(27, ' ') + "0123", 0},          // leading zero
      {kIdentity + "0000000000000000000000000001234", 0},      // zeros as fill
      {kIdentity + std::string(26, '\t') + "\t1234", 0},       // tabs as fill
      {kIdentity + std::string(26, ' ') + "+1234", 0},         // sign
      {kIdentity + std::string(26, ' ') + "-1234", 0},         // sign
      {kIdentity + std::string(26, ' ') + "12a34", 0},         // not a digit
      {kIdentity + std::string(26, ' ') + "12.34", 0},         // not a digit
      {kIdentity + std::string(25, ' ') + "12345" + '\0', 0},  // a terminator
      // Grouped digits.
      {kIdentity + std::string(26, ' ') + "1,234", 0},
      {kIdentity + std::string(5, ' ') + "18,446,744,073,709,551,615", 0},
      {kIdentity + std::string(24, ' ') + "1'234'5", 0},
      // Another identity.
      {"ORVANE2-NEURALVOICF" + std::string(27, ' ') + "1234", 0},
      {"orvane2-neuralvoice" + std::string(27, ' ') + "1234", 0},
      {" ORVANE2-NEURALVOIC" + std::string(27, ' ') + "1234", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    ASSERT_EQ(c.plain.size(), 50u);
    EXPECT_EQ(Read(Scramble(c.plain)), c.value);
  }
  EXPECT_EQ(orvane2_handle_from_token(nullptr), nullptr);
  EXPECT_EQ(Read(std::string(kBytes, '\0')), 0u);
}

// Every bit of a token counts: flipping any one of the 400 either spoils the
// token or names another handle, never the same one.
TEST(HandleTokenTest, EveryTokenBitReachesTheReader) {
  char token[kBytes];
  const uint64_t address = 0x00007F3A12345678ull;
  ASSERT_EQ(MakeHandleToken(reinterpret_cast<const void*>(uintptr_t{address}), token), 1);
  ASSERT_EQ(Read(std::string(token, kBytes)), address);
  int other_handles = 0;
  for (int byte = 0; byte < kBytes; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string flipped(token, kBytes);
      flipped[byte] = static_cast<char>(flipped[byte] ^ (1 << bit));
      const uintptr_t handle = Read(flipped);
      EXPECT_NE(handle, address) << "byte " << byte << ", bit " << bit;
      if (handle != 0) ++other_handles;
    }
  }
  // The lowest bit turns every digit into another; only the first of the 15
  // may then become a leading zero.
  EXPECT_GE(other_handles, 14);
}

using ExportsTokenTest = LibraryTest;

// Initialize's token reads back to the instance it made: the handle runs a
// network and is released; a second live instance has another token.
TEST_F(ExportsTokenTest, InitializeTokenNamesTheInstance) {
  unsigned char first[kBytes + 8], second[kBytes + 8];
  std::memset(first, kUntouched, sizeof first);
  std::memset(second, kUntouched, sizeof second);
  ASSERT_EQ(lib_->initialize(1, reinterpret_cast<char*>(first)), 1);
  ASSERT_EQ(lib_->initialize(2, reinterpret_cast<char*>(second)), 1);
  for (size_t i = kBytes; i < sizeof first; ++i) {
    EXPECT_EQ(first[i], kUntouched) << i;
    EXPECT_EQ(second[i], kUntouched) << i;
  }
  EXPECT_NE(std::memcmp(first, second, kBytes), 0);

  for (const unsigned char* token : {first, second}) {
    const char* text = reinterpret_cast<const char*>(token);
    void* handle = orvane2_handle_from_token(text);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(std::string(text, kBytes), Scramble(PlainText(reinterpret_cast<uintptr_t>(handle))));

    const NetworkCase& ffnn = kNetworkCases[0];
    const std::vector<float> in = Input(ffnn, 11);
    std::vector<float> out(ffnn.output_floats);
    EXPECT_EQ(lib_->run_ffnn(handle, in.data(), out.data()), 1);
    lib_->finalize(handle);
  }
}

}  // namespace
}  // namespace testing
}  // namespace orvane2
