#include "book_cycle.h"

#include <array>
#include <cassert>
#include <cstring>

#include "address_book.h"
#include "address_record.h"
#include "book.h"
#include "book_guard.h"
#include "console.h"
#include "heap.h"
#include "io_error.h"
#include "process.h"
#include "text_file.h"

namespace bk {
namespace {

constexpr std::size_t BookCount = 2;
const ConstCharArray BookNames[BookCount] = {Text(AddressBookName), Text(BookListName)};
std::array<Book, BookCount> books;
bool removalArranged = false;

Book& BookOf(BookId id) { return books[static_cast<std::size_t>(id)]; }

// Each step of the cycle is taken from the stage before it, and only from there; it ends by
// naming the stage it reached.
void Expect(const Book& book, Stage stage) {
  assert(book.stage == stage);
  (void)book;
  (void)stage;
}

// At the end of a run that failed while it wrote a new book, the book is whole under its name:
// what was written goes, so that a full disk gets its room back. A break or a kill leaves it
// for the next run to settle.
void RemoveUnfinishedBooks() {
  if (ExitCode == BreakExitCode) return;
  for (Book& book : books)
    if (book.stage == Stage::Writing) RemoveUnfinished(book);
}

// Bottom-up heapsort of lines by their bytes, as unsigned values, a proper prefix first.
bool Less(const LineView& a, const LineView& b) {
  std::size_t n = a.length < b.length ? a.length : b.length;
  int c = n == 0 ? 0 : std::memcmp(a.bytes, b.bytes, n);
  return c < 0 || (c == 0 && a.length < b.length);
}

bool Same(const LineView& a, const LineView& b) {
  return a.length == b.length && (a.length == 0 || std::memcmp(a.bytes, b.bytes, a.length) == 0);
}

bool Begins(const LineView& line, const LineView& piece) {
  return line.length >= piece.length &&
         (piece.length == 0 || std::memcmp(line.bytes, piece.bytes, piece.length) == 0);
}

void SortLines(std::span<LineView> lines) {
  const std::size_t n = lines.size();
  auto sift = [&](std::size_t root, std::size_t end) {
    LineView moving = lines[root];
    for (std::size_t child; (child = 2 * root + 1) < end; root = child) {
      if (child + 1 < end && Less(lines[child], lines[child + 1])) ++child;
      if (!Less(moving, lines[child])) break;
      lines[root] = lines[child];
    }
    lines[root] = moving;
  };
  for (std::size_t k = n / 2; k-- > 0;) sift(k, n);
  for (std::size_t end = n; end-- > 1;) {
    LineView top = lines[0];
    lines[0] = lines[end];
    lines[end] = top;
    sift(0, end);
  }
}

// Records' lines, in a block of the heap.
struct RecordLines {
  LineView* lines = nullptr;
  std::size_t count = 0;
  RecordLines() {
    count = RecordCount;
    FarAllocate(lines, count * sizeof(LineView));
    for (std::uint16_t i = 1; i <= RecordCount; ++i) {
      const auto* record = static_cast<const AddressRecord*>(Records.GetObject(i));
      lines[i - 1] = LineView{record->text, record->textSize - 1};
    }
  }
  ~RecordLines() { FarDeallocate(lines, count * sizeof(LineView)); }
  RecordLines(const RecordLines&) = delete;
  RecordLines& operator=(const RecordLines&) = delete;
  std::span<LineView> span() { return {lines, count}; }
};

// The facts of one leftover, each found when the table first asks for it. Records hold the
// lines of one of the book's names at a time.
class LeftoverFacts {
 public:
  LeftoverFacts(Book& book, Leftover& leftover) : book_(book), leftover_(leftover) {}
  ~LeftoverFacts() {
    Forget();
    if (bytes_ != nullptr) FarDeallocate(bytes_, capacity_);
    CloseLeftover(leftover_);
  }
  LeftoverFacts(const LeftoverFacts&) = delete;
  LeftoverFacts& operator=(const LeftoverFacts&) = delete;

  bool Is(LeftoverIs is) const {
    return leftover_.kind == (is == LeftoverIs::SecondNameOfBackup
                                  ? Leftover::Kind::SecondNameOfBackup
                                  : Leftover::Kind::Regular);
  }

  bool Holds(BookName name) {
    if (!named_.known) named_ = {true, NameExists(book_, Which::Name)};
    if (name == BookName::HoldsAFile) return named_.value;
    return !named_.value && NameExists(book_, Which::Backup);
  }

  bool Lines(ItsLines lines) {
    switch (lines) {
      case ItsLines::AllInBook:
        if (Is(LeftoverIs::SecondNameOfBackup)) {
          // Its lines are those the reader takes from it: an end mark, empty lines and a last
          // line without CR LF are no lines.
          LinesOf(Which::New);
          TakeRecordsAsLeftover();
          LinesOf(Which::Name);
          return Covered(false);
        }
        LinesOf(Which::Name);
        return Fits(false) && Covered(false);
      case ItsLines::AllInBookBeforeZeros: {
        LinesOf(Which::Name);
        if (!Fits(false)) return false;
        std::size_t data = size_;
        while (data > 0 && bytes_[data - 1] == '\0') --data;
        if (data == size_) return false;  // no tail of zeros: AllInBook has judged it
        RecordLines have;
        return LinesCovered({bytes_, data}, have.span(), false);
      }
      case ItsLines::TornCopyOfBook:
        LinesOf(Which::Name);
        return static_cast<std::size_t>(leftover_.entry.size) == WrittenSize() &&
               linesStatus_.changed <= leftover_.entry.modified &&
               linesStatus_.modified <= leftover_.entry.modified;
      case ItsLines::ExactlyBackups:
        LinesOf(Which::Backup);
        return Fits(true) && Covered(true);
    }
    return false;
  }

 private:
  void Forget() {
    if (!loaded_) return;
    Records.Done();
    ForgetRead(book_);
    loaded_ = false;
  }

  // Records hold the lines of the file under `which`.
  void LinesOf(Which which) {
    if (loaded_ && which_ == which) return;
    Forget();
    ReadBook(OpenBook(book_, which));
    linesStatus_ = book_.read;
    loaded_ = true;
    which_ = which;
  }

  // The leftover's bytes are Records' lines, each with CR LF.
  void TakeRecordsAsLeftover() {
    capacity_ = WrittenSize();
    FarAllocate(bytes_, capacity_);
    char* at = bytes_;
    for (std::uint16_t i = 1; i <= RecordCount; ++i) {
      const auto* record = static_cast<const AddressRecord*>(Records.GetObject(i));
      std::memcpy(at, record->text, record->textSize - 1);
      at += record->textSize - 1;
      *at++ = '\r';
      *at++ = '\n';
    }
    size_ = capacity_;
  }

  // A leftover larger than what Records could make, or of another size than they make when it
  // must hold them exactly, is no copy of them: it is judged without being read. Otherwise
  // its bytes are read.
  bool Fits(bool exactly) {
    const std::size_t size = static_cast<std::size_t>(leftover_.entry.size);
    const std::size_t written = WrittenSize();
    if (exactly ? size != written : size > written) return false;
    if (bytes_ == nullptr) {
      capacity_ = size + 1;  // one more shows a leftover that grew since its look
      FarAllocate(bytes_, capacity_);
      ReadLeftover(leftover_, reinterpret_cast<unsigned char*>(bytes_), capacity_, size_);
    }
    return size_ == size;
  }

  bool Covered(bool whole) {
    RecordLines have;
    return LinesCovered({bytes_, size_}, have.span(), whole);
  }

  Book& book_;
  Leftover& leftover_;
  struct {
    bool known = false;
    bool value = false;
  } named_;
  bool loaded_ = false;
  Which which_ = Which::Name;
  FileStatus linesStatus_;  // the file whose lines Records hold, as it was read
  char* bytes_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// What an interrupted run left under the book's new name, settled by the leftover table.
// Nothing prints; another run at work is reported at the book this run begins with, `first`.
void SettleLeftover(Book& book, const Book& first) {
  Expect(book, Stage::Named);
  if (!LeftoverExists(book)) return;
  Leftover leftover = LookAtLeftover(book, first.name);
  if (ResultCode != 0) return;
  Fate fate;
  {
    LeftoverFacts facts(book, leftover);
    fate = DecideLeftover(facts);
  }
  if (fate == Fate::Remove) return RemoveLeftover(book, leftover);
  if (fate == Fate::Complete) return CompleteLeftover(book);
  // The leftover may be the only copy of a line: nothing is touched.
  Refuse(CreateOperation, os::Exists, book.newName);
}

}  // namespace

bool LinesCovered(std::span<const char> leftover, std::span<LineView> have, bool whole) {
  const char* bytes = leftover.data();
  const std::size_t size = leftover.size();
  auto lineEnd = [&](std::size_t i) {
    return bytes[i] == '\r' && i + 1 < size && bytes[i + 1] == '\n';
  };
  std::size_t count = 0;
  for (std::size_t i = 0; i < size;) {
    if (lineEnd(i)) {
      ++count;
      i += 2;
    } else {
      ++i;
    }
  }
  // Each line is taken once: more lines than the book has cannot all be its.
  if (count > have.size()) return false;
  LineView* lines;
  FarAllocate(lines, count * sizeof(LineView));
  std::size_t n = 0, start = 0;
  for (std::size_t i = 0; i < size;) {
    if (lineEnd(i)) {
      lines[n++] = LineView{bytes + start, i - start};
      i += 2;
      start = i;
    } else {
      ++i;
    }
  }
  LineView cut{bytes + start, size - start};
  if (cut.length > 0 && cut.bytes[cut.length - 1] == '\r') --cut.length;
  SortLines({lines, count});
  SortLines(have);
  bool covered = true, cutBegun = false;
  std::size_t j = 0, rest = 0;
  auto passOver = [&](const LineView& line) {
    ++rest;
    cutBegun = cutBegun || Begins(line, cut);
  };
  for (std::size_t k = 0; covered && k < count; ++k) {
    while (j < have.size() && Less(have[j], lines[k])) passOver(have[j++]);
    if (j == have.size() || !Same(have[j], lines[k])) covered = false;
    ++j;
  }
  for (; covered && j < have.size(); ++j) passOver(have[j]);
  FarDeallocate(lines, count * sizeof(LineView));
  if (!covered) return false;
  if (whole) return cut.length == 0 && rest == 0;
  return cut.length == 0 || cutBegun;
}

void LoadBook(BookId id) {
  WriteConsoleLineEnd();
  // Before the first book is touched, every book's leftover is settled: a refusal then
  // touches nothing.
  if (id == BookId::Address) {
    for (std::size_t k = 0; k < BookCount; ++k) {
      books[k] = Book{};
      NameBook(books[k], BookNames[k]);
    }
    if (!removalArranged) AddExitProcedure(RemoveUnfinishedBooks);
    removalArranged = true;
    for (Book& book : books) SettleLeftover(book, books[0]);
  }
  Book& book = BookOf(id);
  Expect(book, Stage::Named);
  FileHandle file = OpenBook(book, Which::Name);
  book.stage = Stage::Opened;
  PrintLine(Text("file opened"));
  PrintLine(Text("reading..."));
  ReadBook(file, &book);
  book.stage = Stage::Read;
  PrintLine(Text("addressbook closed"));
  WriteConsoleLineEnd();
  CheckUnchanged(book);
  if (!book.keepBackup) {
    // A backup that holds a book is left alone, and MakeBackup then refuses it.
    EraseOldBackup(book, books);
    MakeBackup(book);
  }
  book.stage = Stage::BackedUp;
}

void WriteBook(BookId id) {
  Book& book = BookOf(id);
  Expect(book, Stage::BackedUp);
  FileHandle file = CreateBook(book);
  book.stage = Stage::Writing;
  PrintLine(Text("addressbook created"));
  PrintLine(Text("writing..."));
  WriteRecords(file);
  FinishBook(book, file);
  Close(file);
  book.written = NoFile;
  book.stage = Stage::Written;
  PutInPlace(book);
  book.stage = Stage::InPlace;
  PrintLine(Text("addressbook closed"));
  Records.Done();
  book.stage = Stage::Done;
}

void ForgetBooks() {
  for (Book& book : books) book = Book{};
  ReleaseAll();
}

}  // namespace bk
