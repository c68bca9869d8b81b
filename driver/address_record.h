// One line of an address-book file, held byte for byte.
#pragma once

#include <cstddef>

#include "DataStructures.h"
#include "text.h"
#include "text_file.h"

namespace bk {

// The text operations view a record's line as at most this many bytes.
inline constexpr std::size_t MaxTextView = 32768;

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
// A record on the heap with a copy of the bytes, as FarAllocate, InitRecord and SetText make
// one, but with its line in the same block, right after it: one allocation and one release.
AddressRecord* NewRecord(const char* bytes, std::size_t length);

}  // namespace bk
