// One book of the run (ADDR.DB or BOOKS.DB) in one object: its three names, made once, the
// stage its cycle has reached, and what the run holds of it. The cycle (driver/book_cycle.cc)
// moves it from stage to stage; the guards (book_guard.h) fill in what the run holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text.h"
#include "text_file.h"

namespace bk {

// The stages of a book's cycle, in the order it passes them. What holds in each:
enum class Stage : std::uint8_t {
  Named,     // its names made, nothing looked at; its leftover is settled in this stage
  Opened,    // looked at, opened and locked: `read` tells which file and how it was
  Read,      // its lines in Records, and the bytes they were read from in `bytes`
  BackedUp,  // unchanged since it was read; its backup made (a second name of the file read, or
             // the book itself, moved there when the new book is whole); or kept from before
  Writing,   // the new book created under `newName` and being written; the book whole under
             // its name
  Written,   // the new book whole on stable storage, with the book's permissions
  InPlace,   // the new book under the book's name, the directory flushed
  Done,      // its records released
};

// Which of a book's names.
enum class Which : std::uint8_t { Name, Backup, New };

struct Book {
  // Each zero-terminated, as the system takes it, and as the reports name it.
  NameWork name{};
  NameWork backup{};   // the extension BAK
  NameWork newName{};  // the extension NEW
  Stage stage = Stage::Named;

  // What the run holds of it.
  bool opened = false;  // `read` describes a file this run read the book from
  FileStatus read;      // that file as it was opened; after the link, as the link left it
  // Every byte of that file as first read, and whether the reader was handed other bytes.
  unsigned char* bytes = nullptr;
  std::size_t byteCount = 0;
  std::size_t compared = 0;  // how many of them the reader was handed
  bool bytesDiffer = false;
  bool linked = false;          // the backup is a second name of the file read
  bool keepBackup = false;      // the backup holds the book as it was before an interrupted run
  FileHandle written = NoFile;  // the new book while it is written
  int newLock = -1;             // the new book's lock, held until the process ends

  const NameWork& NameOf(Which which) const {
    return which == Which::Name ? name : which == Which::Backup ? backup : newName;
  }
};

// A book of `name` in stage Named, with its backup's and new book's names.
void NameBook(Book& book, ConstCharArray name);

}  // namespace bk
