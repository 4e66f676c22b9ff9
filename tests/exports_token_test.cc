// The handle token: the library's writer against the host's reader, checked
// byte for byte through a forward mapping recovered from the reader alone.

#include <algorithm>
#include <cstring>
#include <locale>
#include <string>
#include <vector>

#include "exports/handle_token.h"
#include "host/token_reader.h"
#include "orvane2/orvane2.h"
#include "tests/exports_library.h"

namespace orvane2 {
namespace testing {
namespace {

constexpr int kBytes = ORVANE2_TOKEN_BYTES;
constexpr unsigned char kUntouched = 0xCD;

// Probes UnscrambleToken one token byte and one value at a time. It passes
// only if every token byte decides exactly one plain character and every
// plain character is reached by exactly one value; the table then scrambles
// any plain text the way the reader expects.
class ForwardMapping {
 public:
  ForwardMapping() {
    char zero[kBytes] = {};
    char base[kBytes];
    host::UnscrambleToken(zero, base);
    for (int j = 0; j < kBytes; ++j) {
      std::vector<int> changed;
      for (int v = 1; v < 256; ++v) {
        char token[kBytes] = {};
        token[j] = static_cast<char>(v);
        char plain[kBytes];
        host::UnscrambleToken(token, plain);
        for (int i = 0; i < kBytes; ++i) {
          if (plain[i] != base[i]) changed.push_back(i);
        }
      }
      if (changed.size() != 255 || std::count(changed.begin(), changed.end(), changed[0]) != 255) {
        ADD_FAILURE() << "token byte " << j << " does not decide exactly one plain character";
        return;
      }
      const int i = changed[0];
      if (position_of_[i] != -1) {
        ADD_FAILURE() << "plain character " << i << " depends on two token bytes";
        return;
      }
      position_of_[i] = j;
      for (int v = 0; v < 256; ++v) {
        char token[kBytes] = {};
        token[j] = static_cast<char>(v);
        char plain[kBytes];
        host::UnscrambleToken(token, plain);
        const unsigned char c = static_cast<unsigned char>(plain[i]);
        if (reached_[i][c]) {
          ADD_FAILURE() << "plain character " << i << " takes value " << int(c) << " twice";
          return;
        }
        reached_[i][c] = true;
        byte_for_[i][c] = static_cast<unsigned char>(v);
      }
    }
    valid_ = true;
  }

  bool valid() const { return valid_; }

  std::string Scramble(const std::string& plain) const {
    std::string token(kBytes, '\0');
    for (int i = 0; i < kBytes; ++i) {
      token[position_of_[i]] =
          static_cast<char>(byte_for_[i][static_cast<unsigned char>(plain[i])]);
    }
    return token;
  }

 private:
  bool valid_ = false;
  int position_of_[kBytes] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                              -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                              -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  bool reached_[kBytes][256] = {};
  unsigned char byte_for_[kBytes][256] = {};
};

const ForwardMapping& Forward() {
  static const ForwardMapping mapping;
  return mapping;
}

// The plain text a token must carry, written independently of both sides.
std::string PlainText(uint64_t address) {
  const std::string digits = std::to_string(address);
  return std::string(host::kTokenIdentity) + std::string(31 - digits.size(), ' ') + digits;
}

TEST(HandleTokenTest, IdentityAndFieldFillFiftyCharacters) {
  EXPECT_EQ(host::kTokenIdentityLength, 19);
  EXPECT_EQ(host::kTokenBytes, kBytes);
  EXPECT_EQ(kHandleTokenBytes, kBytes);
}

// The writer produces exactly the scrambled plain text, only in the first 50
// bytes, the same for the same address, and the reader gets the address back.
TEST(HandleTokenTest, WriterMatchesReaderForEveryAddressLength) {
  ASSERT_TRUE(Forward().valid());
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
    EXPECT_EQ(std::memcmp(token, Forward().Scramble(plain).data(), kBytes), 0);
    for (size_t i = kBytes; i < sizeof token; ++i) EXPECT_EQ(token[i], kUntouched) << i;

    unsigned char again[kBytes];
    ASSERT_EQ(MakeHandleToken(instance, reinterpret_cast<char*>(again)), 1);
    EXPECT_EQ(std::memcmp(token, again, kBytes), 0);

    void* handle = nullptr;
    ASSERT_TRUE(host::ReadHandleToken(reinterpret_cast<const char*>(token), &handle));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handle), c.address);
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
    char plain[kBytes];
    host::UnscrambleToken(token, plain);
    EXPECT_EQ(std::string(plain, kBytes), PlainText(address));
    void* handle = nullptr;
    ASSERT_TRUE(host::ReadHandleToken(token, &handle));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handle), address);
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

TEST(HandleTokenTest, ReaderAcceptsOnlyWellFormedText) {
  ASSERT_TRUE(Forward().valid());
  const std::string identity = host::kTokenIdentity;
  const std::string spaces11(11, ' ');
  struct Case {
    std::string plain;
    bool accepted;
    uint64_t value;
  };
  const Case cases[] = {
      {PlainText(0xFFFFFFFFFFFFFFFFull), true, 0xFFFFFFFFFFFFFFFFull},
      {PlainText(1), true, 1},
      {identity + spaces11 + "18446744073709551616", false, 0},  // one past the top
      {identity + spaces11 + "99999999999999999999", false, 0},
      {identity + std::string(31, ' '), false, 0},                        // no digits
      {identity + std::string(30, ' ') + "0", false, 0},                  // a null instance
      {identity + std::string(27, ' ') + "0123", false, 0},               // leading zero
      {identity + std::string(26, ' ') + "1234 ", false, 0},              // not right-aligned
      {identity + std::string(26, ' ') + "12 34", false, 0},              // gap
      {identity + std::string(26, ' ') + "+1234", false, 0},              // sign
      {identity + std::string(26, ' ') + "12a34", false, 0},              // not a digit
      {identity + "0000000000000000000000000001234", false, 0},           // zeros as fill
      {"ORVANE2-NEURALVOICF" + std::string(27, ' ') + "1234", false, 0},  // other identity
      {"orvane2-neuralvoice" + std::string(27, ' ') + "1234", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    ASSERT_EQ(c.plain.size(), 50u);
    const std::string token = Forward().Scramble(c.plain);
    void* handle = reinterpret_cast<void*>(uintptr_t{0x1234});
    EXPECT_EQ(host::ReadHandleToken(token.data(), &handle), c.accepted);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handle), c.accepted ? c.value : uintptr_t{0x1234});
  }
  void* handle = nullptr;
  EXPECT_FALSE(host::ReadHandleToken(nullptr, &handle));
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
    void* handle = nullptr;
    ASSERT_TRUE(host::ReadHandleToken(text, &handle));
    char plain[kBytes];
    host::UnscrambleToken(text, plain);
    EXPECT_EQ(std::string(plain, kBytes), PlainText(reinterpret_cast<uintptr_t>(handle)));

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
