/*
 * Measures, copies, joins, compares and splits texts and writes numbers as digits, all in arrays
 * the caller supplies and with no state kept between calls. Copying, appending and item extraction
 * start from TextLength, while UpperCase and CompareText look for the zero byte as they go. A text
 * that does not fit is cut silently, and a zero byte is added only where room is left;
 * NumberToText alone reports a loss, through `ok`.
 */
#include "text.h"

#include <cstring>
#include <utility>

namespace bk {

std::size_t TextLength(ConstCharArray a) {
  if (a.empty()) return 0;  // an empty span may have no storage at all, not even for memchr
  const void* zero = std::memchr(a.data(), 0, a.size());
  return zero == nullptr ? a.size()
                         : static_cast<std::size_t>(static_cast<const char*>(zero) - a.data());
}

void CopyText(CharArray destination, ConstCharArray source) {
  std::size_t length = TextLength(source);
  std::size_t k = length < destination.size() ? length : destination.size();
  // memmove allows the two arrays to overlap; the test keeps the pointer of an empty span away
  // from it.
  if (k > 0) std::memmove(destination.data(), source.data(), k);
  if (length < destination.size()) destination[k] = '\0';
}

void AppendText(CharArray destination, ConstCharArray source) {
  std::size_t at = TextLength(destination);
  if (at == destination.size()) return;
  std::size_t room = destination.size() - at;
  std::size_t i = 0;
  for (; i < source.size(); ++i) {
    if (room == 0) return;
    destination[at++] = source[i];
    --room;
    // The source's own zero byte has just been copied, so the text is already ended.
    if (source[i] == '\0') return;
  }
  if (room > 0) destination[at] = '\0';
}

void UpperCase(CharArray a) {
  for (char& c : a) {
    if (c == '\0') return;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  }
}

std::int16_t CompareText(ConstCharArray a, ConstCharArray b) {
  std::size_t m = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < m; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  if (a.size() == b.size()) return 0;
  // One array is used up without a difference: the texts are equal only if the longer array has
  // its zero byte right there.
  if (a.size() > b.size()) return a[m] == '\0' ? 0 : 1;
  return b[m] == '\0' ? 0 : -1;
}

void ExtractItem(CharArray destination, ConstCharArray source, const SeparatorSet& separators,
                 std::uint16_t n) {
  auto separator = [&](std::size_t i) {
    return separators.Has(static_cast<unsigned char>(source[i]));
  };
  std::size_t length = TextLength(source);
  std::size_t i = 0;
  // Each round skips one item and the separators before it, so adjacent separators make no empty
  // item. Running out of text leaves i at the end and the result empty.
  for (;;) {
    while (i < length && separator(i)) ++i;
    if (n == 0 || i == length) break;
    --n;
    while (i < length && !separator(i)) ++i;
  }
  std::size_t j = 0;
  while (i < length && !separator(i) && j < destination.size()) destination[j++] = source[i++];
  if (j < destination.size()) destination[j] = '\0';
}

void ExtractItem(CharArray destination, ConstCharArray source, ConstCharArray separators,
                 std::uint16_t n) {
  SeparatorSet set;
  std::size_t count = TextLength(separators);
  for (std::size_t i = 0; i < count; ++i) set.Add(static_cast<unsigned char>(separators[i]));
  ExtractItem(destination, source, set, n);
}

namespace {

constexpr char Digits[] = "0123456789ABCDEF";

std::uint16_t Clamped(std::uint16_t base) { return base < 2 ? 2 : base > 16 ? 16 : base; }

}  // namespace

void NumberToText(std::uint32_t value, std::uint16_t base, CharArray text, bool& ok) {
  ok = true;
  base = Clamped(base);
  std::size_t n = 0;
  // Digits come out lowest first and are reversed below: 12345 in base 10 with room for 3 stores
  // 5, 4, 3, then becomes "345". Testing at the end lets 0 yield one digit.
  do {
    if (n == text.size()) {
      ok = false;
      break;
    }
    text[n++] = Digits[value % base];
    value /= base;
  } while (value != 0);
  if (n < text.size()) text[n] = '\0';
  for (std::size_t i = 0, j = n; i + 1 < j; ++i, --j) std::swap(text[i], text[j - 1]);
}

void ZeroPaddedNumber(std::uint32_t value, std::uint16_t base, CharArray digits) {
  base = Clamped(base);
  // Fills from the right; once value reaches 0 the remaining places get '0'.
  for (std::size_t i = digits.size(); i-- > 0; value /= base) digits[i] = Digits[value % base];
}

}  // namespace bk
