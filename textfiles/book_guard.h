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
// The new book is written under a name of its own beside the book (ADDR.NEW) and replaces the
// book in one rename once it is whole on stable storage, so the book's name always leads to a
// whole book. What an interrupted run leaves under that name the next run settles, under the
// same locks, and never by erasing the only copy of a line. A book without permission bits,
// which older versions left while they wrote, is still refused.
#pragma once

#include <span>
#include <string>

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
// Makes the backup without taking the name from the book: where the file system makes second
// names, `backup` becomes one of the file read; where it does not, the book is moved there
// only by PutInPlace, once the new book is whole. A backup that is a second name of the book
// read already is the backup. A backup left in place by HoldsABook is refused as Rename of
// `name` with the code of an existing name; what was linked, when it is not the file read as
// it was read, is taken back and the link reported with Stale.
void MakeBackup(ConstCharArray name, ConstCharArray backup);
// Creates the new book under `newName`, readable by its owner alone (for root, the owner of
// the book read), and holds it locked until the process ends.
FileHandle CreateBook(ConstCharArray newName);
// After the new book's last byte: its bytes flushed to stable storage, its permissions (and,
// for root, owner) those of the book read, and flushed again, so that nothing but renames
// remain. A group the book cannot have takes the group's permission bits with it.
void FinishBook(FileHandle file);
// Puts the new book, whole and closed, under the book's name in one rename, after the book has
// gone to its backup name where MakeBackup could not link it, and flushes the directory. Where
// the backup is linked, the rename is an exchange where the file system has one: the book read
// then goes from the new book's name, and a file another program saved under the book's name
// since the last look is put back and the move reported as Rename of `name` with Stale.
// `keepBackup`: the backup already holds the book as it was before the interrupted run.
void PutInPlace(ConstCharArray newName, ConstCharArray name, ConstCharArray backup,
                bool keepBackup);

// What an interrupted run leaves under `newName`. TRUE when the name exists; a look that
// fails is reported as OpenRead of `newName`.
bool LeftoverExists(ConstCharArray newName);
// Reads the whole leftover of the book `name` into `bytes` and holds it locked: Busy, as
// OpenRead of `reportAs`, when another run holds it, the book or its backup; anything but a
// regular file is refused by RefuseLeftover.
void ReadLeftover(ConstCharArray newName, ConstCharArray name, ConstCharArray backup,
                  ConstCharArray reportAs, std::string& bytes);
// TRUE when both names are entries of one regular file, no link on either.
bool SameFile(ConstCharArray first, ConstCharArray second);
// Reported as Create of `newName` with the code of an existing name: the leftover may be the
// only copy of a line, so nothing is touched.
void RefuseLeftover(ConstCharArray newName);
// The book read last is no book of this run: its lines were put back under the book's name.
void ForgetLastRead();
// For a process that runs the cycle more than once: the locks released and the books read
// forgotten.
void ForgetBooks();

}  // namespace bk
