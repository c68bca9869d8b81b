// One line of an address-book file, and the comparison of two lines by one field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "DataStructures.h"
#include "text.h"
#include "text_file.h"

namespace bk {

inline constexpr unsigned char FieldSeparator = 0xDE;
inline constexpr std::size_t KeySize = 1024;
// The text operations view a record's line as at most this many bytes.
inline constexpr std::size_t MaxTextView = 32768;

using KeyBuffer = std::array<char, KeySize>;

class AddressRecord : public Object {
 public:
  void Done() override;
  virtual void WriteToFile(FileHandle file);
  std::size_t InstanceSize() const override { return sizeof(AddressRecord); }

  // The line as its text operations see it.
  ConstCharArray Line() const;

  std::size_t textSize = 0;  // the line's length plus one
  char* text = nullptr;      // the line's bytes, then one zero byte
};

// Constructs a record in storage of AddressRecord's instance size.
AddressRecord* InitRecord(void* storage);
// Takes a heap copy of `length` bytes, which may hold zero bytes of their own.
void SetText(AddressRecord& record, const char* bytes, std::size_t length);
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
  bool runs;  // whether this processor can run it
};
// The forms, fastest first.
std::span<const KeyLessForm> KeyLessForms();

}  // namespace bk
