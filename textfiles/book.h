// One book of the run (ADDR.DB or BOOKS.DB) in one object: its three names, made once, the
// stage its cycle has reached, and what the run holds of it. The cycle (driver/book_cycle.cc)
// moves it from stage to stage; the guards (book_guard.h) fill in what the run holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "text.h"
#include "text_file.h"

namespace bk {

// The stages of a book's cycle, in the order it passes them. What holds in each:
enum class Stage : std::uint8_t {
  Named,     // its names made, nothing looked at; its leftover is settled in this stage
  Opened,    // looked at, opened and locked: `read` tells which file and how it was
  Read,      // its lines in Records, and the checksum of the bytes they were read from in `taken`
  BackedUp,  // unchanged since it was read; its backup made (a second name of the file read, or
             // the book itself, moved there when the new book is whole); or kept from before
  Writing,   // the new book created under `newName` and being written; the book whole under
             // its name
  Written,   // the new book whole on stable storage, with the book's permissions
  InPlace,   // the new book under the book's name, the directory flushed
  Done,      // its records released
};

// A 64-bit checksum of bytes handed over in pieces of any size: the same bytes give the same
// value however they are cut. Taken a word at a time in 16 lanes: each lane sums its words and
// the running sums (each folded on itself), so that a change of a word's value always shows,
// and so does a word moved. It catches another program's ordinary rewrite of a book, not a
// forger who aims at the checksum.
struct Checksum {
  static constexpr std::size_t BlockSize = 128;    // one word for each lane
  std::array<std::uint64_t, 32> sums{};            // the words' sums, then the running sums'
  std::array<unsigned char, BlockSize> pending{};  // the bytes of a block not yet whole
  std::size_t pendingCount = 0;
  std::uint64_t count = 0;  // bytes added

  void Add(const unsigned char* bytes, std::size_t n);
  std::uint64_t Value() const;
};

// The forms of the checksum's inner loop, one for each kind of processor it is compiled for:
// the program takes the fastest this processor can run, and the tests hold every one it can run
// to the portable form.
struct ChecksumForm {
  const char* name;
  // Adds `blocks` whole blocks at `p` to `sums` (a Checksum's).
  void (*addBlocks)(std::uint64_t* sums, const unsigned char* p, std::size_t blocks);
  bool runs;  // whether this processor can run it
};
// The forms, fastest first; the portable one last.
std::span<const ChecksumForm> ChecksumForms();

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
  // Every byte of that file as the reader was handed it, and whether the file grew or shrank
  // while it was read.
  Checksum taken;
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
