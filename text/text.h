// Texts in character arrays of fixed capacity: the text is the bytes before the first zero
// byte, or the whole array when it holds none. Nothing here allocates or goes past an array.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace bk {

using CharArray = std::span<char>;
using ConstCharArray = std::span<const char>;

// 256 bits: the byte v is a member when bit v mod 8 of byte v div 8 is set.
struct SeparatorSet {
  std::array<std::uint8_t, 32> bits{};
  void Add(unsigned char byte) { bits[byte / 8] |= static_cast<std::uint8_t>(1u << (byte % 8)); }
  bool Has(unsigned char byte) const { return (bits[byte / 8] >> (byte % 8)) & 1u; }
};

std::size_t TextLength(ConstCharArray a);
void CopyText(CharArray destination, ConstCharArray source);
void AppendText(CharArray destination, ConstCharArray source);
void UpperCase(CharArray a);
// -1, 0 or 1; a proper prefix compares below, bytes are compared as unsigned values.
std::int16_t CompareText(ConstCharArray a, ConstCharArray b);
// Item n (from 0) of the source's text; items are maximal runs of non-separator bytes.
void ExtractItem(CharArray destination, ConstCharArray source, const SeparatorSet& separators,
                 std::uint16_t n);
void ExtractItem(CharArray destination, ConstCharArray source, ConstCharArray separators,
                 std::uint16_t n);

// Digits of `value` in `base` (2 to 16), most significant first; `ok` is false when the
// array could not hold them all (it then holds the low-order digits that fitted).
void NumberToText(std::uint32_t value, std::uint16_t base, CharArray text, bool& ok);
// The low-order digits of `value` in `base` (2 to 16), filling the whole array: zeros first.
void ZeroPaddedNumber(std::uint32_t value, std::uint16_t base, CharArray digits);

// A text literal as a character array without its terminating zero.
template <std::size_t N>
constexpr ConstCharArray Text(const char (&literal)[N]) {
  return ConstCharArray(literal, N - 1);
}

}  // namespace bk
