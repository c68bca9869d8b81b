// The sort key of a record, and the comparison of two records by it.
//
// Fields are the runs of bytes between separators (0xDE): a run of separators counts as one,
// separators at the start of a line are skipped, and a field the line does not have is empty.
// The key is the first KeySize bytes of field SortField, within the first MaxTextView bytes of
// the line and before its first zero byte. KeyLess orders keys byte by byte as unsigned values
// with a to z taken as A to Z, a proper prefix first. Keys are found anew at every comparison.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "DataStructures.h"
#include "address_record.h"

namespace bk {

inline constexpr unsigned char FieldSeparator = 0xDE;
inline constexpr std::size_t KeySize = 1024;

inline constexpr std::uint16_t EmailField = 0;
inline constexpr std::uint16_t AliasField = 1;
inline constexpr std::uint16_t NameField = 2;

// The field that KeyLess compares; read at every comparison.
extern std::uint16_t SortField;

using KeyBuffer = std::array<char, KeySize>;

// Field `field` of the record's line, as ExtractItem cuts it at the separator: the definition
// of a record's key, which the fast comparison of KeyLess is held to by the tests.
void ExtractKey(const AddressRecord& record, KeyBuffer& key, std::uint16_t field);
// TRUE when the first record's key, field SortField upper-cased, orders strictly first.
bool KeyLess(Object* first, Object* second);

// A form of KeyLess that this build holds: KeyLess runs the fastest one the processor can run,
// and the tests hold every one it can run to ExtractKey's definition.
struct KeyLessForm {
  const char* name;
  bool (*less)(Object* first, Object* second);
  // PtrArray::Sort with this form's KeyLess, which it inlines.
  void (*sort)(PtrArray& records);
  bool runs;  // whether this processor can run it
};
// The forms, fastest first.
std::span<const KeyLessForm> KeyLessForms();
// Sorts the records as their Sort with KeyLess does, in the same steps, with the fastest form
// that the processor runs inlined into them.
void SortByKey(PtrArray& records);

}  // namespace bk
