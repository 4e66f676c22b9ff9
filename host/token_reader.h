#pragma once
// The host's side of the handle token: undoing the library's scrambling and
// reading the instance address back.

namespace orvane2 {
namespace host {

constexpr int kTokenBytes = 50;
// The text every token of the library starts with, once unscrambled.
constexpr char kTokenIdentity[] = "ORVANE2-NEURALVOICE";
constexpr int kTokenIdentityLength = sizeof(kTokenIdentity) - 1;

// Writes the 50 plain characters of `token` (50 bytes, no terminator) into
// `plain50`; nothing beyond them.
void UnscrambleToken(const char* token, char* plain50);

// Reads the handle out of `token`. False, with `*handle` untouched, when the
// plain text is not the identity followed by a decimal address right-aligned
// in 31 columns.
bool ReadHandleToken(const char* token, void** handle);

}  // namespace host
}  // namespace orvane2
