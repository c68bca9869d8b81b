// The cycle of the run's books, as one machine: each book (textfiles/book.h) passes the stages
// Named, Opened, Read, BackedUp, Writing, Written, InPlace and Done, and each step below is
// one transition, taken only from the stage before it. Before the first book is opened, what
// interrupted runs left under each book's new name is settled by the leftover table below.
#pragma once

#include <cstdint>
#include <span>

#include "text.h"

namespace bk {

// The run's books, in the order the run sorts them.
enum class BookId : std::uint8_t { Address, List };

// Opens the book, reads its lines into Records and makes its backup; for the first book, every
// book's leftover is settled first.
void LoadBook(BookId id);
// Writes Records as the new book and sets it in place of the book.
void WriteBook(BookId id);
// For a process that runs the cycle more than once: the books and their locks forgotten.
void ForgetBooks();

// What becomes of a leftover: the first row whose three facts all hold decides; where none
// does, the leftover is refused and nothing is touched. Each row is held against its cases in
// driver/book_cycle_test.cc and the next-run tests.
enum class BookName : std::uint8_t {
  HoldsAFile,        // the book's name exists
  EmptyBackupThere,  // the book's name does not, its backup's does
};
enum class LeftoverIs : std::uint8_t {
  SecondNameOfBackup,  // the backup's own entry under another name, whatever kind of file
  RegularFile,         // a regular file, no second name of the backup
};
enum class ItsLines : std::uint8_t {
  // Each line of it (of the backup, for a second name of the backup), as the reader takes
  // them, is a line of the book, each taken once, and the piece after its last CR LF, cut
  // short, the beginning of one more: it holds nothing the book does not.
  AllInBook,
  // It is this program's own new book written from the book under its name, torn: it has the
  // very size the sorted book has, and the book has not changed since it was last written.
  // Whatever bytes it shows, its true content is a copy of the book's lines.
  TornCopyOfBook,
  // Its bytes before a tail of zero bytes are AllInBook: a power loss leaves zeros where the
  // data did not reach the disk, at any length, and zeros that end a file hold no line.
  // Removing it loses no byte that is not in the book, but zeros.
  AllInBookBeforeZeros,
  // Exactly the backup's lines, each once, and nothing more: the run that wrote it had moved
  // the book to its backup name.
  ExactlyBackups,
};
enum class Fate : std::uint8_t { Remove, Complete, Refuse };
struct LeftoverRule {
  BookName name;
  LeftoverIs leftover;
  ItsLines lines;
  Fate fate;
};
inline constexpr LeftoverRule LeftoverRules[] = {
    // A kill right after the exchange: the book read under the new name, its backup's twin.
    {BookName::HoldsAFile, LeftoverIs::SecondNameOfBackup, ItsLines::AllInBook, Fate::Remove},
    // A run stopped while it wrote: a beginning of the sorted book, or all of it.
    {BookName::HoldsAFile, LeftoverIs::RegularFile, ItsLines::AllInBook, Fate::Remove},
    // A power loss while it wrote, where the file system wrote the entry before the data.
    {BookName::HoldsAFile, LeftoverIs::RegularFile, ItsLines::TornCopyOfBook, Fate::Remove},
    // The same, cut short of the sorted book's size, or beside a book saved since.
    {BookName::HoldsAFile, LeftoverIs::RegularFile, ItsLines::AllInBookBeforeZeros, Fate::Remove},
    // A run stopped between its two renames where there are no second names.
    {BookName::EmptyBackupThere, LeftoverIs::RegularFile, ItsLines::ExactlyBackups, Fate::Complete},
};

// The table's decision. `facts` answers Holds(BookName), Is(LeftoverIs) and Lines(ItsLines),
// each asked only when the rows before could not decide, cheapest first.
template <typename Facts>
Fate DecideLeftover(Facts& facts) {
  for (const LeftoverRule& rule : LeftoverRules)
    if (facts.Is(rule.leftover) && facts.Holds(rule.name) && facts.Lines(rule.lines))
      return rule.fate;
  return Fate::Refuse;
}

// One line of a book: its bytes, without CR LF.
struct LineView {
  const char* bytes;
  std::size_t length;
};
// TRUE when every line of `leftover` (cut at each CR LF) is one of `have`, each taken once,
// and the piece after its last CR LF is empty or, cut short, the beginning of one more of them
// (a last CR without its LF dropped). `whole`: and `have` holds nothing more, nor a piece.
// `have` is sorted on the way.
bool LinesCovered(std::span<const char> leftover, std::span<LineView> have, bool whole);

}  // namespace bk
