// The guards of a book's cycle: what keeps a run from building on a book that is not whole,
// from meeting another run in the same directory, and from reading, moving or erasing
// anything but the book. Every refusal is reported like a failed file operation and ends the
// process; nothing is moved before it. The order of the steps is the cycle's
// (driver/book_cycle.cc); each guard here works on one Book and fills in what the run holds.
//
// The lock: each run holds an exclusive lock on the file each book was read from and on the
// file its backup name led to, until the process ends or the run erases that file. Whatever a
// run has moved, one of the two names of its first book leads to a file it holds, so a second
// run meets the lock at its first book and touches nothing. No file is held open while the
// run erases it: on FUSE file systems it would stay behind as a hidden file.
//
// The new book is written under a name of its own beside the book (ADDR.NEW) and replaces the
// book in one rename once it is whole on stable storage, so the book's name always leads to a
// whole book. What an interrupted run leaves under that name the next run settles, under the
// same locks, and never by erasing the only copy of a line. A book without permission bits,
// which older versions left while they wrote, is still refused.
#pragma once

#include <span>

#include "book.h"
#include "io_error.h"
#include "os.h"
#include "text.h"
#include "text_file.h"

namespace bk {

// The one way a guard reports a refusal: as a failed `operation` of `name` (none for an
// operation on a handle) with `code`. With StopOnError it ends the process.
void Refuse(IoOperation operation, os::ErrorCode code, ConstCharArray name);

// Opens one of the book's names for reading, reported as OpenRead of that name when it is
// refused: held by another run (Busy; also when it cannot be opened while the other of the
// book's name and backup is held, or when the file opened is not the one looked at), not a
// regular file (IsDirectory, NotRegularFile), without permission bits (AccessDenied), or
// reached through a symbolic link the walk does not trust (AccessDenied, link_walk.h). The
// book then holds the file read (`opened`, `read`).
FileHandle OpenBook(Book& book, Which which);
// The file read is no book of this run: its lines were only compared.
void ForgetRead(Book& book);
// Before the file just opened is read: each piece the reader takes goes into the book's
// checksum, which PutInPlace holds the file to.
void WatchReading(Book& book, FileHandle file);
// After the reader: the rest of the file, where it stopped at an end mark, goes into the
// checksum too (a failure is reported as RdBin); a file of another size than it was looked at
// with is being changed.
void FinishReading(Book& book, FileHandle file);
// Erases the backup name's file unless it could be a file that must be kept: a file a book of
// `books` was read from in this run, or one that the name of any of `books` leads to. A
// symbolic link counts as the file it leads to; a name that cannot be looked at might be any
// of them. A backup left in place is refused by MakeBackup.
void EraseOldBackup(Book& book, std::span<const Book> books);
// Before anything is moved: the book's name still leads to the file read, with the size,
// modification time and change time it had then. Otherwise reported as Rename of the name
// with Stale.
void CheckUnchanged(Book& book);
// Makes the backup without taking the name from the book: where the file system makes second
// names, the backup becomes one of the file read; where it does not, the book is moved there
// only by PutInPlace, once the new book is whole. A backup that is a second name of the file
// read already is the backup. A backup left in place is refused as Rename of the name with the
// code of an existing name; what was linked, when it is not the file read as it was read, is
// taken back and the link reported with Stale.
void MakeBackup(Book& book);
// Creates the new book, readable by its owner alone (for root, the owner of the book read),
// and holds it locked until the process ends.
FileHandle CreateBook(Book& book);
// After the new book's last byte: its bytes flushed to stable storage, its permissions (and,
// for root, owner) those of the book read, and flushed again, so that nothing but renames
// remain. A group the book cannot have takes the group's permission bits with it. Where the
// file system has no owners or modes, the new book keeps what it has, unless that makes it
// more readable than the book was.
void FinishBook(Book& book, FileHandle file);
// Puts the new book, whole and closed, under the book's name in one rename, after the book has
// gone to its backup name where MakeBackup could not link it, and flushes the directory. Where
// the backup is linked (or kept), the rename is an exchange where the file system has one: the
// book read then goes from the new book's name. A file another program saved under the book's
// name since the last look, or the file read with other bytes than it was read with, is put
// back and the move reported as Rename of the name with Stale. Without the exchange the bytes
// are compared right before the renames.
void PutInPlace(Book& book);
// At the end of a run that failed while it wrote the new book, with the book whole under its
// name (or its linked backup): the new book, this run's own file, is closed and removed.
void RemoveUnfinished(Book& book);

// What an interrupted run left under the new book's name.
struct Leftover {
  enum class Kind : std::uint8_t { None, SecondNameOfBackup, Regular, Other };
  Kind kind = Kind::None;
  FileStatus entry;  // the name's own entry
  int handle = -1;   // a regular leftover, open and locked, until it is read
};
// TRUE for a name that exists: a file, a directory, or a link even when it leads nowhere.
bool NameExists(const Book& book, Which which);
// TRUE when the name exists; a look that fails is reported as OpenRead of the new book's name.
bool LeftoverExists(Book& book);
// Looks at the leftover and, for a regular file, opens and locks it: Busy, as OpenRead of
// `reportAs`, when another run holds it, the book or its backup, or when it is gone since the
// first look (a run that put it in place has ended meanwhile).
Leftover LookAtLeftover(Book& book, ConstCharArray reportAs);
// At most `capacity` bytes of a regular leftover into `bytes`; closes its handle (the lock
// stays). `got` tells how many.
void ReadLeftover(Leftover& leftover, unsigned char* bytes, std::size_t capacity, std::size_t& got);
// Closes a leftover that is not read.
void CloseLeftover(Leftover& leftover);
// The leftover erased, no handle of it open.
void RemoveLeftover(Book& book, const Leftover& leftover);
// The leftover put under the book's empty name; the backup is kept.
void CompleteLeftover(Book& book);
// For a process that runs the cycle more than once: every lock released.
void ReleaseAll();

}  // namespace bk
