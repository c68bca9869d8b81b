#include "key.h"

#include <array>
#include <bit>
#include <cstring>

#include "heap.h"
#include "heapsort.h"
#include "vector.h"

namespace bk {

std::uint16_t SortField = AliasField;

void ExtractKey(const AddressRecord& record, KeyBuffer& key, std::uint16_t field) {
  SeparatorSet separators;
  separators.Add(FieldSeparator);
  ExtractItem(key, record.Line(), separators, field);
}

#if defined(__x86_64__)
// The rows of bytes the vector forms compare with: a separator in each byte; 0x80 - 'a', which
// moves a to z, and no other byte, below -128 + 26; 0x20, the case bit; -128 + 26. Not const
// and not internal, so that a comparison reads them once where it starts: as constants, the
// compiler builds each vector anew (three instructions) wherever it is used.
using KeyRow = std::array<unsigned char, 32>;
constexpr KeyRow Row(unsigned char byte) {
  KeyRow row{};
  for (unsigned char& b : row) b = byte;
  return row;
}
extern std::array<KeyRow, 4> KeyRows;
alignas(32) std::array<KeyRow, 4> KeyRows = {Row(FieldSeparator), Row(0x80 - 'a'), Row(0x20),
                                             Row(0x80 + 26)};
#endif

namespace {

// KeyLess runs about n log2 n times per sort (238,748 times for 16373 records), so it works on
// the records' own bytes in one pass instead of copying and upper-casing two 1024-byte keys:
// it finds each key where ExtractKey would copy it from, then compares the folded bytes up to
// the first difference. The result is exactly that of the definition;
// driver/key_test.cc holds it to it.

#if defined(__x86_64__)

// The comparison works on vectors of bytes with masks of one bit a byte: SSE2, part of every
// x86-64, 16 bytes at a time, and AVX2, where the processor has it, 32 at a time. The same
// code, key_less.inc, is compiled for each; only the width and the mask differ.

#define BK_VECTOR_ROUTINE "key_less.inc"
#include "vector_x86_forms.inc"

bool ChooseKeyLess(Object* first, Object* second);

// The comparison for this processor, chosen at the first call.
bool (*keyLess)(Object*, Object*) = ChooseKeyLess;

bool ChooseKeyLess(Object* first, Object* second) {
  keyLess = vec::HasAvx2() ? avx2::Less : sse2::Less;
  return keyLess(first, second);
}

#endif

// The form for every processor: words of eight bytes, no vectors.
namespace portable {

using Word = std::uint64_t;
constexpr Word Ones = ~Word{0} / 0xFF;  // 0x0101...01
constexpr Word Highs = Ones * 0x80;

// Eight bytes with the first of them in the lowest position, so that the lowest flagged
// byte of a word below is the first in memory.
Word Load(const unsigned char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// High bit set in each byte of w that is zero; exact for the lowest zero byte, which is all
// that is asked of it.
Word ZeroBytes(Word w) { return (w - Ones) & ~w & Highs; }

unsigned FirstByte(Word flags) { return static_cast<unsigned>(std::countr_zero(flags)) / 8; }

// The letters a to z of w as A to Z, other bytes unchanged.
Word Fold(Word w) {
  Word low7 = w & ~Highs;
  Word atLeastA = low7 + Ones * (0x80 - 'a');
  Word aboveZ = low7 + Ones * (0x80 - 'z' - 1);
  Word lower = (atLeastA ^ aboveZ) & ~w & Highs;
  return w ^ (lower >> 2);
}

unsigned char Fold(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 0x20) : c;
}

// High bit set in each byte of w that ends a field: a separator, or the zero byte that ends
// the text. Exact for the lowest such byte.
Word FieldEndBytes(Word w) { return ZeroBytes(w) | ZeroBytes(w ^ (Ones * FieldSeparator)); }

// The first byte in [p, end) that ends a field, or end. The first 64 bytes are scanned a word
// at a time; the rest of a long field with memchr's vector loop, once for the separator and
// once for a zero byte.
const unsigned char* FieldEnd(const unsigned char* p, const unsigned char* end) {
  constexpr std::ptrdiff_t ShortField = 8 * sizeof(Word);
  const unsigned char* wordsEnd = end - p > ShortField ? p + ShortField : end;
  for (; wordsEnd - p >= static_cast<std::ptrdiff_t>(sizeof(Word)); p += sizeof(Word)) {
    if (Word flags = FieldEndBytes(Load(p))) return p + FirstByte(flags);
  }
  if (p == wordsEnd && wordsEnd != end) {
    auto stop = static_cast<const unsigned char*>(std::memchr(p, FieldSeparator, end - p));
    if (stop == nullptr) stop = end;
    auto zero = static_cast<const unsigned char*>(std::memchr(p, 0, stop - p));
    return zero != nullptr ? zero : stop;
  }
  while (p != end && *p != 0 && *p != FieldSeparator) ++p;
  return p;
}

// Where a key starts, and how many bytes from there may belong to it: the key is the bytes up
// to the first separator or zero byte among them.
struct KeyStart {
  const unsigned char* bytes;
  std::size_t room;  // at most KeySize, and no further than the text as viewed
};

// Field `field` of the line as ExtractKey counts fields.
KeyStart FindKey(const AddressRecord& record, std::uint16_t field) {
  ConstCharArray line = record.Line();
  auto p = reinterpret_cast<const unsigned char*>(line.data());
  const unsigned char* end = p + line.size();
  for (;;) {
    while (p != end && *p == FieldSeparator) ++p;
    if (p == end || *p == 0) return {p, 0};
    if (field == 0) break;
    --field;
    p = FieldEnd(p, end);
  }
  std::size_t room = static_cast<std::size_t>(end - p);
  return {p, room < KeySize ? room : KeySize};
}

// The index of the first of the eight bytes that ends a key, or 8.
unsigned KeyEndIn(Word w) {
  Word flags = FieldEndBytes(w);
  return flags != 0 ? FirstByte(flags) : sizeof(Word);
}

std::size_t Length(const KeyStart& key) {
  return static_cast<std::size_t>(FieldEnd(key.bytes, key.bytes + key.room) - key.bytes);
}

// The order of two keys that are equal before byte i and differ, once folded, at byte i.
bool FoldedLess(const unsigned char* a, const unsigned char* b, std::size_t i) {
  return Fold(a[i]) < Fold(b[i]);
}

// Without vector instructions: a word of eight bytes at a time.
bool Less(Object* first, Object* second) {
  KeyStart a = FindKey(*static_cast<AddressRecord*>(first), SortField);
  KeyStart b = FindKey(*static_cast<AddressRecord*>(second), SortField);
  // Most keys differ or end within their first eight bytes: then that word decides, and
  // neither key's end needs to be sought further.
  if (a.room >= sizeof(Word) && b.room >= sizeof(Word)) {
    Word x = Load(a.bytes), y = Load(b.bytes);
    unsigned endA = KeyEndIn(x), endB = KeyEndIn(y);
    Word differ = Fold(x) ^ Fold(y);
    unsigned at = differ != 0 ? FirstByte(differ) : sizeof(Word);
    unsigned shorter = endA < endB ? endA : endB;
    if (at < shorter) return FoldedLess(a.bytes, b.bytes, at);
    if (shorter < sizeof(Word)) return endA < endB;  // equal up to the shorter key's end
  }
  std::size_t lengthA = Length(a), lengthB = Length(b);
  std::size_t common = lengthA < lengthB ? lengthA : lengthB;
  std::size_t i = 0;
  for (; common - i >= sizeof(Word); i += sizeof(Word)) {
    Word x = Load(a.bytes + i), y = Load(b.bytes + i);
    if (x == y) continue;
    x = Fold(x);
    y = Fold(y);
    if (x != y) return FoldedLess(a.bytes, b.bytes, i + FirstByte(x ^ y));
  }
  for (; i < common; ++i)
    if (Fold(a.bytes[i]) != Fold(b.bytes[i])) return FoldedLess(a.bytes, b.bytes, i);
  // Equal up to the shorter key: a proper prefix orders first.
  return lengthA < lengthB;
}

void SortRecords(PtrArray& records) { SortWith(records, Less); }

}  // namespace portable

}  // namespace

#if defined(__x86_64__)
bool KeyLess(Object* first, Object* second) { return keyLess(first, second); }
#else
bool KeyLess(Object* first, Object* second) { return portable::Less(first, second); }
#endif

std::span<const KeyLessForm> KeyLessForms() {
#if defined(__x86_64__)
  static const KeyLessForm forms[] = {
      {"avx2", avx2::Less, avx2::SortRecords, vec::HasAvx2()},
      {"sse2", sse2::Less, sse2::SortRecords, true},
      {"portable", portable::Less, portable::SortRecords, true},
  };
#else
  static const KeyLessForm forms[] = {{"portable", portable::Less, portable::SortRecords, true}};
#endif
  return forms;
}

void SortByKey(PtrArray& records) {
  static const KeyLessForm& fastest = []() -> const KeyLessForm& {
    for (const KeyLessForm& form : KeyLessForms())
      if (form.runs) return form;
    return KeyLessForms().back();
  }();
  fastest.sort(records);
}

}  // namespace bk
