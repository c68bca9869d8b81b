#include "address_book.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "address_record.h"
#include "book_guard.h"
#include "console.h"
#include "file_names.h"
#include "heap.h"
#include "text_file.h"

namespace bk {

constinit PtrArray Records;
std::uint16_t RecordCount = 0;

namespace {

std::array<unsigned char, FileBufferSize> FileBuffer;
std::array<char, BackupNameSize> BackupName;
std::array<char, BackupNameSize> NewName;
const ConstCharArray BookNames[] = {Text(AddressBookName), Text(BookListName)};
// For each book: its backup holds it as it was before an interrupted run, whose new book was
// put in place before this run's first cycle.
std::array<bool, std::size(BookNames)> keepBackup{};

std::size_t BookIndex(ConstCharArray name) {
  std::string_view text(name.data(), TextLength(name));
  for (std::size_t k = 0; k < std::size(BookNames); ++k)
    if (text == std::string_view(BookNames[k].data(), TextLength(BookNames[k]))) return k;
  return 0;
}

void NamesOf(ConstCharArray name) {
  CopyText(BackupName, name);
  ChangeExtension(BackupName, Text("BAK"));
  CopyText(NewName, name);
  ChangeExtension(NewName, Text("NEW"));
}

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

// TRUE when every line of a leftover new book is one of the lines in Records, each taken
// once, and the piece after its last CR LF, cut short, the beginning of one more: then it is no
// copy of anything the lines do not hold. `whole`: and the lines hold nothing more.
bool LinesCovered(const std::string& leftover, bool whole) {
  std::vector<std::string_view> lines, have, rest;
  std::string_view bytes(leftover), cut;
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find("\r\n", start);
    if (end == std::string_view::npos) {
      cut = bytes.substr(start);
      if (cut.back() == '\r') cut.remove_suffix(1);
      break;
    }
    lines.push_back(bytes.substr(start, end - start));
    start = end + 2;
  }
  for (std::uint16_t i = 1; i <= RecordCount; ++i) {
    Object* element;
    Records.Get(i, &element);
    const AddressRecord* record = static_cast<AddressRecord*>(element);
    have.emplace_back(record->text, record->textSize - 1);
  }
  std::sort(lines.begin(), lines.end());
  std::sort(have.begin(), have.end());
  std::size_t j = 0;
  for (std::string_view line : lines) {
    while (j < have.size() && have[j] < line) rest.push_back(have[j++]);
    if (j == have.size() || have[j] != line) return false;
    ++j;
  }
  rest.insert(rest.end(), have.begin() + static_cast<std::ptrdiff_t>(j), have.end());
  if (whole) return cut.empty() && rest.empty();
  return cut.empty() || std::any_of(rest.begin(), rest.end(),
                                    [&](std::string_view r) { return r.starts_with(cut); });
}

void ReadBook(FileHandle file) {
  AssignBuffer(file, FileBuffer);
  Records.Init(1, MaxRecords, 0);
  RecordCount = 1;
  ReadRecords(file);
  RecordCount = RecordCount - 1;
  Close(file);
}

// What an interrupted run left under the new book's name: removed when the book holds every
// line of it; put in place when the book's name is empty and it holds exactly the backup's
// lines (the run had moved the book to its backup); refused otherwise. Nothing prints; another
// run at work is reported at the book this run begins with, `first`.
void SettleLeftover(ConstCharArray name, ConstCharArray first) {
  NamesOf(name);
  if (!LeftoverExists(NewName)) return;
  std::string leftover;
  ReadLeftover(NewName, name, BackupName, first, leftover);
  const bool named = FileExists(name);
  // A run stopped right after it exchanged the new book and the book read leaves the book read
  // under the new book's name, a second name of the backup: its lines are those the reader
  // takes from it (an end mark, empty lines and a last line without CR LF are no lines).
  if (named && SameFile(NewName, BackupName)) {
    ReadBook(OpenBook(NewName, BackupName));
    leftover.clear();
    for (std::uint16_t i = 1; i <= RecordCount; ++i) {
      const AddressRecord* record = static_cast<AddressRecord*>(Records.GetObject(i));
      leftover.append(record->text, record->textSize - 1).append("\r\n");
    }
    Records.Done();
    ForgetLastRead();
  }
  if (!named && !FileExists(BackupName)) return RefuseLeftover(NewName);
  ReadBook(named ? OpenBook(name, BackupName) : OpenBook(BackupName, name));
  const bool covered = LinesCovered(leftover, !named);
  Records.Done();
  ForgetLastRead();
  if (!covered) return RefuseLeftover(NewName);
  if (named) return Erase(NewName);
  Rename(NewName, name);
  keepBackup[BookIndex(name)] = true;
}

}  // namespace

void LoadBook(ConstCharArray name) {
  WriteConsoleLineEnd();
  // Before the first book is touched, every book's leftover is settled: a refusal then
  // touches nothing.
  if (BookIndex(name) == 0) {
    keepBackup.fill(false);
    for (ConstCharArray book : BookNames) SettleLeftover(book, name);
  }
  NamesOf(name);
  FileHandle file = OpenBook(name, BackupName);
  PrintLine(Text("file opened"));
  PrintLine(Text("reading..."));
  ReadBook(file);
  PrintLine(Text("addressbook closed"));
  WriteConsoleLineEnd();
  CheckUnchanged(name);
  if (keepBackup[BookIndex(name)]) return;
  // A backup that holds a book is left alone, and MakeBackup then refuses it.
  if (FileExists(BackupName) && !HoldsABook(BackupName, BookNames)) Erase(BackupName);
  MakeBackup(name, BackupName);
}

void WriteBook(ConstCharArray name) {
  FileHandle file = CreateBook(NewName);
  AssignBuffer(file, FileBuffer);
  PrintLine(Text("addressbook created"));
  PrintLine(Text("writing..."));
  for (std::uint16_t i = 1; i <= RecordCount; ++i) {
    static_cast<AddressRecord*>(Records.GetObject(i))->WriteToFile(file);
  }
  FinishBook(file);
  Close(file);
  PutInPlace(NewName, name, BackupName, keepBackup[BookIndex(name)]);
  PrintLine(Text("addressbook closed"));
  Records.Done();
}

}  // namespace bk
