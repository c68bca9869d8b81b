#include "address_record.h"

#include <cstring>
#include <new>

#include "heap.h"

namespace bk {

AddressRecord* InitRecord(void* storage) { return new (storage) AddressRecord(); }

void AddressRecord::Done() { FarDeallocate(text, textSize); }

void AddressRecord::WriteToFile(FileHandle file) {
  // The whole line, zero bytes of its own included, then CR LF.
  WriteLine(file, text, textSize - 1);
}

ConstCharArray AddressRecord::Line() const {
  return ConstCharArray(text, textSize < MaxTextView ? textSize : MaxTextView);
}

void SetText(AddressRecord& record, const char* bytes, std::size_t length) {
  record.textSize = length + 1;
  FarAllocate(record.text, record.textSize);
  std::memcpy(record.text, bytes, length);
  record.text[length] = '\0';
}

}  // namespace bk
