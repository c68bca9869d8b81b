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

namespace {

// A record whose line lies in its own block: Done has nothing of its own to release, and the
// block's size is the record's and the line's.
class BlockRecord final : public AddressRecord {
 public:
  void Done() override { text = nullptr; }
  std::size_t InstanceSize() const override { return sizeof(BlockRecord) + textSize; }
};

}  // namespace

AddressRecord* NewRecord(const char* bytes, std::size_t length) {
  void* block;
  FarAllocate(block, sizeof(BlockRecord) + length + 1);
  auto* record = new (block) BlockRecord();
  record->textSize = length + 1;
  record->text = reinterpret_cast<char*>(record + 1);
  std::memcpy(record->text, bytes, length);
  record->text[length] = '\0';
  return record;
}

}  // namespace bk
