#include "address_book.h"

#include <cstring>

#include "address_record.h"
#include "book_guard.h"
#include "heap.h"
#include "text_file.h"

namespace bk {

constinit PtrArray Records;
std::uint16_t RecordCount = 0;

namespace {

std::array<unsigned char, FileBufferSize> FileBuffer;
// The bytes of a line that did not come in one piece: longer than the line buffer, or
// holding a Ctrl-Z byte.
class PendingLine {
 public:
  bool empty() const { return length_ == 0; }
  const char* data() const { return bytes_; }
  std::size_t size() const { return length_; }
  void Append(const char* bytes, std::size_t count) {
    if (length_ + count > capacity_) {
      std::size_t capacity = capacity_ == 0 ? 2 * LineBufferSize : capacity_;
      while (capacity < length_ + count) capacity *= 2;
      char* grown;
      FarAllocate(grown, capacity);
      if (length_ > 0) std::memcpy(grown, bytes_, length_);
      FarDeallocate(bytes_, capacity_);
      bytes_ = grown;
      capacity_ = capacity;
    }
    std::memcpy(bytes_ + length_, bytes, count);
    length_ += count;
  }
  void Clear() { length_ = 0; }
  void Release() {
    FarDeallocate(bytes_, capacity_);
    capacity_ = length_ = 0;
  }

 private:
  char* bytes_ = nullptr;
  std::size_t length_ = 0;
  std::size_t capacity_ = 0;
};

void StoreLine(const char* bytes, std::size_t length) {
  if (length == 0) return;  // an empty line holds no entry
  Records.PutObject(RecordCount, NewRecord(bytes, length));
  ++RecordCount;
}

// Reads every line of the file into Records. No byte of a line is lost: a line longer than
// the line buffer is joined from its pieces, and a Ctrl-Z inside a line stays in it. Empty
// lines are skipped. The data ends at the end of the file or at a Ctrl-Z that begins a
// line; a Ctrl-Z that is the file's very last byte is an end mark and dropped.
void ReadRecords(FileHandle file) {
  std::array<char, LineBufferSize> LineBuffer;
  PendingLine pending;
  bool heldEndMark = false;
  for (;;) {
    // A line that lies whole in the file buffer goes from there to its heap block.
    if (!heldEndMark && pending.empty()) {
      std::span<const char> line = TakeBufferedLine(file, LineBuffer.size());
      if (line.data() != nullptr) {
        StoreLine(line.data(), line.size());
        continue;
      }
    }
    LineRead piece = ReadLine(file, LineBuffer);
    if (heldEndMark) {
      heldEndMark = false;
      if (piece.end == LineEnd::EndOfData && piece.length == 0) {
        StoreLine(pending.data(), pending.size());
        break;
      }
      pending.Append("\x1A", 1);
    }
    if (piece.end == LineEnd::EndMark && piece.length == 0 && pending.empty()) break;
    if (piece.end == LineEnd::Full || piece.end == LineEnd::EndMark) {
      pending.Append(LineBuffer.data(), piece.length);
      heldEndMark = piece.end == LineEnd::EndMark;
      continue;
    }
    if (pending.empty()) {
      StoreLine(LineBuffer.data(), piece.length);
    } else {
      pending.Append(LineBuffer.data(), piece.length);
      StoreLine(pending.data(), pending.size());
      pending.Clear();
    }
    if (piece.end == LineEnd::EndOfData) break;
  }
  pending.Release();
}

}  // namespace

void ReadBook(FileHandle file, Book* book) {
  AssignBuffer(file, FileBuffer);
  if (book != nullptr) WatchReading(*book, file);
  Records.Init(1, MaxRecords, 0);
  RecordCount = 1;
  ReadRecords(file);
  if (book != nullptr) FinishReading(*book, file);
  RecordCount = RecordCount - 1;
  Close(file);
}

void WriteRecords(FileHandle file) {
  AssignBuffer(file, FileBuffer);
  for (std::uint16_t i = 1; i <= RecordCount; ++i)
    static_cast<AddressRecord*>(Records.GetObject(i))->WriteToFile(file);
}

std::size_t WrittenSize() {
  std::size_t size = 0;
  for (std::uint16_t i = 1; i <= RecordCount; ++i)
    size += static_cast<AddressRecord*>(Records.GetObject(i))->textSize + 1;
  return size;
}

}  // namespace bk
