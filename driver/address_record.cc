#include "address_record.h"

#include <cstring>
#include <new>

#include "heap.h"
#include "main_body.h"

namespace bk {

AddressRecord* InitRecord(void* storage) { return new (storage) AddressRecord(); }

void AddressRecord::Done() { FarDeallocate(text, textSize); }

void AddressRecord::WriteToFile(FileHandle file) {
  // The whole line, zero bytes of its own included, then CR LF.
  WrBin(file, text, textSize - 1);
  WriteLineEnd(file);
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

void SetText(AddressRecord& record, ConstCharArray line) { SetText(record, line.data(), TextLength(line)); }

void ExtractKey(const AddressRecord& record, KeyBuffer& key, std::uint16_t field) {
  SeparatorSet separators;
  separators.Add(FieldSeparator);
  ExtractItem(key, record.Line(), separators, field);
}

bool KeyLess(Object* first, Object* second) {
  KeyBuffer a, b;
  ExtractKey(*static_cast<AddressRecord*>(first), a, SortField);
  ExtractKey(*static_cast<AddressRecord*>(second), b, SortField);
  UpperCase(a);
  UpperCase(b);
  return CompareText(a, b) == -1;
}

}  // namespace bk
