// The guards of a book's cycle: what keeps a run from building on a book that is not whole,
// from meeting another run in the same directory, and from reading, moving or erasing
// anything but the book. Every refusal is reported like a failed file operation and ends the
// process; nothing is moved before it.
//
// The lock: each run holds an exclusive lock on the file each book was read from and on the
// file its backup name led to, until the process ends. Whatever a run has moved, one of the
// two names of its first book leads to a file it holds, so a second run meets the lock at its
// first book and touches nothing.
//
// The mark: a new book has no permission bits until its last byte is on stable storage. A
// book without them is left by a run that did not finish, and no run reads it.
#pragma once

#include <span>

#include "text.h"
#include "text_file.h"

namespace bk {

// Opens a book for reading, reported as OpenRead of `name` when it is refused: held by
// another run (Busy; also when the book cannot be opened while its backup is held, or when
// the file opened is not the one looked at), not a regular file (IsDirectory,
// NotRegularFile), without permission bits (AccessDenied), or reached through a symbolic link
// on whose way a link belongs to none of the user, the owner of the file at its end and root
// (AccessDenied).
FileHandle OpenBook(ConstCharArray name, ConstCharArray backup);
// TRUE when erasing `backup` could lose a file that must be kept: a file a book was read from
// in this run, or one that any of `books` leads to. A symbolic link counts as the file it
// leads to; a name that cannot be looked at might be any of them.
bool HoldsABook(ConstCharArray backup, std::span<const ConstCharArray> books);
// Before anything is moved: `name` still leads to the file that OpenBook read, with the size,
// modification time and change time it had then. Otherwise reported as Rename of `name` with
// Stale.
void CheckUnchanged(ConstCharArray name);
// Renames the book to its backup name; when what moved is not the file read as it was read, it
// is moved back and the rename reported with Stale.
void MoveToBackup(ConstCharArray name, ConstCharArray backup);
// Creates the new book, without permission bits.
FileHandle CreateBook(ConstCharArray name);
// After the new book's last byte: its bytes flushed to stable storage, its permissions (and,
// for root, owner) those of the book read, and the directory flushed.
void FinishBook(FileHandle file);
// What the end of the process does to the guards: the locks released and the books read
// forgotten, for a process that runs the cycle more than once.
void ForgetBooks();

}  // namespace bk
