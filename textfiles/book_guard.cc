#include "book_guard.h"

#include <array>
#include <cstring>

#include "file_names.h"
#include "heap.h"
#include "io_error.h"
#include "link_walk.h"
#include "os.h"
#include "text_file.h"

namespace bk {
namespace {

// Files this run holds, one handle each, open until the process ends or the run erases the
// file: locked, where the file system can lock.
constexpr std::size_t MaxHeld = 12;
struct Held {
  FileIdentity identity;
  int handle = -1;
};
std::array<Held, MaxHeld> held;
std::size_t heldCount = 0;

const Held* Holding(FileIdentity identity) {
  for (std::size_t i = 0; i < heldCount; ++i)
    if (held[i].identity == identity) return &held[i];
  return nullptr;
}

bool Holds(FileIdentity identity) { return Holding(identity) != nullptr; }

// Locks the open file for the rest of the run through a handle of its own. Busy when another
// process holds it; a file system that cannot lock lets the run go on without.
os::ErrorCode Lock(int handle, FileIdentity identity) {
  if (Holds(identity)) return 0;
  int copy;
  if (os::ErrorCode code = os::Duplicate(handle, copy)) return code;
  os::ErrorCode code = os::LockFile(copy);
  if ((code != 0 && !os::Cannot(os::Ability::Locks)) || heldCount == MaxHeld) {
    os::Close(copy);
    return code;
  }
  held[heldCount++] = Held{identity, copy};
  return 0;
}

// Lets go of the file before it is erased where a handle open on it would keep it as a hidden
// file (FUSE). The run's other locks still keep other runs away.
void Release(FileIdentity identity) {
  if (!os::Cannot(os::Ability::RemoveOpenFiles)) return;
  for (std::size_t i = 0; i < heldCount; ++i) {
    if (held[i].identity != identity) continue;
    os::Close(held[i].handle);
    held[i] = held[--heldCount];
    return;
  }
}

const NameWork NoName{};

// Holds the file `identity` again through another of its names.
void HoldAgain(const NameWork& name, FileIdentity identity) {
  int handle;
  FileStatus status;
  if (os::OpenExisting(name.data(), false, handle, status) != 0) return;
  if (status.identity == identity) Lock(handle, identity);
  os::Close(handle);
}

// TRUE when another run holds the file the name leads to. The file is only locked, never read.
bool HeldElsewhere(const NameWork& name) {
  FileStatus entry, target;
  if (Resolve(name.data(), entry, target) != 0 || Holds(target.identity)) return false;
  int handle;
  FileStatus status;
  if (os::OpenExisting(name.data(), true, handle, status) != 0) return false;
  bool elsewhere =
      status.kind == os::FileKind::Regular && Lock(handle, status.identity) == os::Busy;
  os::Close(handle);
  return elsewhere;
}

// The open of `name` refused with `code`; `partner` is the other of the book's name and backup.
FileHandle RefuseOpen(const NameWork& name, const NameWork& partner, os::ErrorCode code) {
  // A book that cannot be read while another run holds its backup is that run's new book.
  if (code != os::Busy && HeldElsewhere(partner)) code = os::Busy;
  Refuse(OpenReadOperation, code, name);
  return NoFile;
}

// Each piece the reader is handed goes into the book's checksum.
void WatchPiece(void* context, const unsigned char* bytes, std::size_t count) {
  static_cast<Book*>(context)->taken.Add(bytes, count);
}

// The chunks the file read is read again in, one after another: the book is never held whole.
std::array<unsigned char, 65536> chunk;

// Adds the bytes of the open file from `from` to its end to `checksum`.
os::ErrorCode ChecksumFrom(int handle, std::uint64_t from, Checksum& checksum) {
  std::size_t got = 1;
  while (got > 0) {
    if (os::ErrorCode code =
            os::ReadAt(handle, chunk.data(), chunk.size(), static_cast<std::int64_t>(from), got))
      return code;
    checksum.Add(chunk.data(), got);
    from += got;
  }
  return 0;
}

// TRUE when the file read still holds the bytes the reader was handed, no more and no fewer:
// the same size and checksum. The file is read through the run's own handle of it.
bool BytesUnchanged(const Book& book) {
  if (book.bytesDiffer) return false;
  const Held* file = Holding(book.read.identity);
  int handle = -1;
  FileStatus status;
  if (file == nullptr) {
    // No handle held (the table is full): the file by its name, where it is still there.
    if (os::OpenExisting(book.name.data(), true, handle, status) != 0 ||
        status.identity != book.read.identity) {
      if (handle >= 0) os::Close(handle);
      return false;
    }
  }
  Checksum now;
  const bool read = ChecksumFrom(file != nullptr ? file->handle : handle, 0, now) == 0;
  if (handle >= 0) os::Close(handle);
  return read && now.count == book.taken.count && now.Value() == book.taken.Value();
}

// The file read is not held open while one of its names goes; where the backup is another of
// its names, it is held again through that one, for runs that cannot open the new book.
void LetGoOfTheBookRead(const Book& book) {
  if (!os::Cannot(os::Ability::RemoveOpenFiles)) return;
  Release(book.read.identity);
  if (book.linked) HoldAgain(book.backup, book.read.identity);
}

// After the exchange, the new book's name holds what the book's name held: the book read goes
// (its lines are in the new book, and in the backup where that is a second name of it);
// anything else, another program's file or the book read with other bytes, is put back and
// the move refused.
os::ErrorCode TakeBack(Book& book) {
  FileStatus entry, old;
  os::ErrorCode code = os::LookAt(book.newName.data(), false, entry);
  old = entry;
  // A link at the book's name that led to the book read goes as the book would.
  if (code == 0 && entry.kind == os::FileKind::SymbolicLink)
    code = os::LookAt(book.newName.data(), true, old);
  // What cannot be looked at stays; the next run settles it.
  if (code != 0) {
    Refuse(OpenReadOperation, code, book.newName);
    return 0;
  }
  if (old.identity != book.read.identity || !BytesUnchanged(book)) {
    if (os::ErrorCode code = os::Exchange(book.newName.data(), book.name.data())) return code;
    return os::Stale;
  }
  if (entry.kind == os::FileKind::Regular) LetGoOfTheBookRead(book);
  if (os::ErrorCode code = os::Delete(book.newName.data()))
    Refuse(EraseOperation, code, book.newName);
  return 0;
}

// The new book renamed over the book's name, the file read let go of first.
os::ErrorCode ReplaceTheBook(const Book& book) {
  LetGoOfTheBookRead(book);
  return os::Replace(book.newName.data(), book.name.data());
}

// A name refused because it is no longer what it was.
void RefuseStale(const Book& book) { Refuse(RenameOperation, os::Stale, book.name); }

// The book under its name is another program's now, and the names are as they were before the
// move: the new book, a copy of what that program changed, goes before the refusal, so that the
// next run sorts the book as the program left it.
void RefuseMoveOfChangedBook(Book& book) {
  FileStatus written, named;
  if (book.newLock >= 0 && os::LookAtOpen(book.newLock, written) == 0 &&
      os::LookAt(book.newName.data(), false, named) == 0 && named.identity == written.identity) {
    Release(written.identity);
    book.newLock = -1;
    os::Delete(book.newName.data());
  }
  RefuseStale(book);
}

// Renames, never replacing, reported as Rename of the old name.
void Move(const NameWork& from, const NameWork& to) {
  if (os::ErrorCode code = os::Move(from.data(), to.data())) Refuse(RenameOperation, code, from);
}

// The new book, left as the file system made it, gives no one a read the book did not give.
bool NoMoreReadable(FileHandle file, const FileStatus& book) {
  FileStatus now;
  if (os::LookAtOpen(file, now) != 0) return false;
  const std::uint32_t mode = now.permissions.mode, was = book.permissions.mode;
  const bool others = (was & 0004) != 0;
  if ((mode & 0004) != 0 && !others) return false;
  if ((mode & 0040) != 0 && !others &&
      ((was & 0040) == 0 || now.permissions.group != book.permissions.group))
    return false;
  if ((mode & 0400) != 0 && !others && now.permissions.owner != book.permissions.owner &&
      os::EffectiveUser() != now.permissions.owner)
    return false;
  return true;
}

}  // namespace

void Refuse(IoOperation operation, os::ErrorCode code, ConstCharArray name) {
  LastSystemError = code;
  ReportIOError(operation, code, name);
}

FileHandle OpenBook(Book& book, Which which) {
  const NameWork& name = book.NameOf(which);
  const NameWork& partner = which == Which::Backup ? book.name : book.backup;
  FileStatus entry, end;
  if (os::ErrorCode code = Resolve(name.data(), entry, end)) return RefuseOpen(name, partner, code);
  // The open's own failure is reported here, after the look at the partner. Only a link that
  // was looked at and judged is followed.
  const bool viaLink = entry.kind == os::FileKind::SymbolicLink;
  bool stop = StopOnError;
  StopOnError = false;
  FileHandle file = OpenRead(name, viaLink);
  StopOnError = stop;
  // A link where the look found a file: someone is moving files here.
  if (ResultCode == os::TooManyLinks && !viaLink) return RefuseOpen(name, partner, os::Busy);
  if (ResultCode != 0) return RefuseOpen(name, partner, ResultCode);
  // The file opened must be the one looked at, and the name must still lead where it was
  // looked at: otherwise someone is moving files here.
  FileStatus status = StatusOf(file), again;
  if (status.identity != end.identity || status.kind != os::FileKind::Regular ||
      os::LookAt(name.data(), false, again) != 0 || again.identity != entry.identity)
    return RefuseOpen(name, partner, os::Busy);
  if (os::ErrorCode code = Lock(file, status.identity)) return RefuseOpen(name, partner, code);
  if (HeldElsewhere(partner)) return RefuseOpen(name, partner, os::Busy);
  if ((status.permissions.mode & 07777) == 0) return RefuseOpen(name, partner, os::AccessDenied);
  book.opened = true;
  book.read = status;
  return file;
}

void ForgetRead(Book& book) {
  book.opened = false;
  book.read = FileStatus{};
}

void WatchReading(Book& book, FileHandle file) {
  book.taken = Checksum{};
  book.bytesDiffer = false;
  WatchReads(file, WatchPiece, &book);
}

void FinishReading(Book& book, FileHandle file) {
  ResultCode = 0;
  WatchReads(file, nullptr, nullptr);
  // A reader that stopped at an end mark leaves the rest of the file; it is taken too.
  const auto size = static_cast<std::uint64_t>(book.read.size);
  if (book.taken.count < size)
    if (os::ErrorCode code = ChecksumFrom(file, book.taken.count, book.taken))
      return Refuse(RdBinOperation, code, NoName);
  // A file that shrank or grew since its look is being changed as it is read.
  if (book.taken.count != size) book.bytesDiffer = true;
}

void EraseOldBackup(Book& book, std::span<const Book> books) {
  ResultCode = 0;
  if (os::QueryName(book.backup.data()) != 0) return;
  FileStatus self;
  if (os::LookAt(book.backup.data(), false, self) != 0) return;
  const bool isLink = self.kind == os::FileKind::SymbolicLink;
  os::ErrorCode code = isLink ? os::LookAt(book.backup.data(), true, self) : 0;
  // A link that leads nowhere holds nothing and leads to nothing.
  if (code != 0 && !os::LeadsNowhere(code)) return;
  if (code == 0) {
    for (const Book& other : books)
      if (other.opened && other.read.identity == self.identity) return;
    for (const Book& other : books) {
      FileStatus target;
      os::ErrorCode code = os::LookAt(other.name.data(), true, target);
      if (code == 0 ? target.identity == self.identity : !os::LeadsNowhere(code)) return;
    }
    if (!isLink) Release(self.identity);
  }
  if (os::ErrorCode code = os::Delete(book.backup.data()))
    Refuse(EraseOperation, code, book.backup);
}

namespace {

// The book's name still leads to the file read, with the size, modification time and change
// time it had then.
bool StillTheBookRead(const Book& book) {
  FileStatus now;
  const FileStatus& then = book.read;
  // A change of the bytes may keep the size and put the modification time back; the change
  // time moves with it where the file system keeps one. The bytes are compared at the move.
  return book.opened && os::LookAt(book.name.data(), true, now) == 0 &&
         now.identity == then.identity && now.size == then.size && now.modified == then.modified &&
         now.changed == then.changed;
}

}  // namespace

void CheckUnchanged(Book& book) {
  ResultCode = 0;
  if (!StillTheBookRead(book)) RefuseStale(book);
}

void MakeBackup(Book& book) {
  ResultCode = 0;
  FileStatus& then = book.read;
  FileStatus entry, second, moved;
  auto sameEntry = [&] {
    return os::LookAt(book.name.data(), false, entry) == 0 &&
           os::LookAt(book.backup.data(), false, second) == 0 && entry.identity == second.identity;
  };
  book.linked = sameEntry() && os::LookAt(book.backup.data(), true, moved) == 0 &&
                moved.identity == then.identity;
  if (book.linked) return;
  os::ErrorCode code = os::Link(book.name.data(), book.backup.data());
  if (code != 0 && os::Cannot(os::Ability::SecondNames)) {
    // PutInPlace moves the book there, which a backup kept in place would refuse.
    if (os::QueryName(book.backup.data()) == 0) Refuse(RenameOperation, os::Exists, book.name);
    return;
  }
  if (code != 0) return Refuse(RenameOperation, code, book.name);
  if (os::LookAt(book.backup.data(), true, moved) == 0 && moved.identity == then.identity &&
      moved.size == then.size && moved.modified == then.modified) {
    // The link changes the file's change time, which CheckUnchanged looks at again later.
    then = moved;
    book.linked = true;
    return;
  }
  // Another program put a file under the book's name between the look and the link: the
  // second name made of it goes again.
  if (sameEntry()) os::Delete(book.backup.data());
  RefuseStale(book);
}

FileHandle CreateBook(Book& book) {
  FileHandle file = Create(book.newName, true);
  if (ResultCode != 0) return file;
  book.written = file;
  // Root's new book is the book owner's at once, so that the owner's own next run can settle
  // what an interrupted run leaves; its mode keeps it from everyone else until it is finished.
  // A refusal here meets the run again, and is reported, when the book is finished.
  os::GiveOwner(file, book.read.permissions);
  FileStatus status;
  if (os::LookAtOpen(file, status) == 0 && Lock(file, status.identity) == 0)
    if (const Held* lock = Holding(status.identity)) book.newLock = lock->handle;
  return file;
}

void FinishBook(Book& book, FileHandle file) {
  Flush(file);
  ResultCode = 0;
  if (os::ErrorCode code = os::FlushFile(file)) return Refuse(FlushOperation, code, NoName);
  os::ErrorCode code = os::SetPermissions(file, book.read.permissions);
  // A file system without owners or modes: the new book has what it has.
  if (code != 0 && (os::Cannot(os::Ability::Owners) || os::Cannot(os::Ability::Modes)) &&
      NoMoreReadable(file, book.read))
    code = 0;
  if (code != 0) return Refuse(CloseOperation, code, NoName);
  // The mode and owner go to the disk with the file: a directory's flush does not carry them
  // on every file system.
  if (os::ErrorCode code = os::FlushFile(file)) Refuse(FlushOperation, code, NoName);
}

void PutInPlace(Book& book) {
  ResultCode = 0;
  // The book's name must still lead to the book read: a file another program put there
  // meanwhile is not replaced.
  if (!StillTheBookRead(book)) return RefuseMoveOfChangedBook(book);
  if (book.linked || book.keepBackup) {
    // An exchange gives back what the book's name held: a book another program saved there
    // since the last look is put back, not lost. Where the file system cannot exchange, a
    // plain rename.
    os::ErrorCode code = os::Exchange(book.newName.data(), book.name.data());
    if (code != 0 && (os::Cannot(os::Ability::Exchange) || os::LeadsNowhere(code)))
      code = BytesUnchanged(book) ? ReplaceTheBook(book) : os::Stale;
    else if (code == 0)
      code = TakeBack(book);
    if (code == os::Stale) return RefuseMoveOfChangedBook(book);
    if (code != 0) return Refuse(RenameOperation, code, book.newName);
    if (ResultCode != 0) return;
  } else {
    // Without second names the one window lies between these renames, both copies whole.
    if (!BytesUnchanged(book)) return RefuseMoveOfChangedBook(book);
    Move(book.name, book.backup);
    if (ResultCode != 0) return;
    Move(book.newName, book.name);
    if (ResultCode != 0) return;
  }
  book.linked = false;
  if (os::ErrorCode code = os::FlushDirectory(book.newLock)) Refuse(FlushOperation, code, NoName);
}

void RemoveUnfinished(Book& book) {
  if (book.written == NoFile) return;
  const FileHandle file = book.written;
  book.written = NoFile;
  // Only while the lines are whole elsewhere: the book read under its name, or its backup.
  FileStatus now;
  const bool whole =
      (os::LookAt(book.name.data(), true, now) == 0 && now.identity == book.read.identity) ||
      (book.linked && os::LookAt(book.backup.data(), true, now) == 0 &&
       now.identity == book.read.identity);
  if (!whole) return;
  FileStatus status;
  if (os::LookAtOpen(file, status) == 0) Release(status.identity);
  book.newLock = -1;
  os::RemoveCreated(book.newName.data(), file);
}

bool NameExists(const Book& book, Which which) {
  ResultCode = 0;
  return os::QueryName(book.NameOf(which).data()) == 0;
}

bool LeftoverExists(Book& book) {
  ResultCode = 0;
  FileStatus entry;
  os::ErrorCode code = os::LookAt(book.newName.data(), false, entry);
  if (code == 0) return true;
  if (!os::LeadsNowhere(code)) Refuse(OpenReadOperation, code, book.newName);
  return false;
}

Leftover LookAtLeftover(Book& book, ConstCharArray reportAs) {
  ResultCode = 0;
  Leftover leftover;
  // A run under way holds one of the two, whatever it has moved, even where its new book is
  // not to be opened by this user.
  if (HeldElsewhere(book.name) || HeldElsewhere(book.backup)) {
    Refuse(OpenReadOperation, os::Busy, reportAs);
    return leftover;
  }
  // A leftover gone since the first look was put in place by a run that has ended meanwhile:
  // another run at work, like a lock held.
  auto failed = [&](os::ErrorCode code) {
    if (os::LeadsNowhere(code))
      Refuse(OpenReadOperation, os::Busy, reportAs);
    else
      Refuse(OpenReadOperation, code, book.newName);
    return leftover;
  };
  if (os::ErrorCode code = os::LookAt(book.newName.data(), false, leftover.entry))
    return failed(code);
  // A second name of the backup, whatever kind of file: the kill right after the exchange
  // leaves one, a link included where the book was reached through a link.
  FileStatus backup;
  if (os::LookAt(book.backup.data(), false, backup) == 0 &&
      backup.identity == leftover.entry.identity) {
    leftover.kind = Leftover::Kind::SecondNameOfBackup;
    return leftover;
  }
  if (leftover.entry.kind != os::FileKind::Regular) {
    leftover.kind = Leftover::Kind::Other;
    return leftover;
  }
  int handle;
  FileStatus status;
  if (os::ErrorCode code = os::OpenExisting(book.newName.data(), false, handle, status))
    return failed(code);
  os::ErrorCode code =
      status.identity == leftover.entry.identity ? Lock(handle, status.identity) : os::Busy;
  if (code != 0) {
    os::Close(handle);
    Refuse(OpenReadOperation, code, reportAs);
    return leftover;
  }
  leftover.kind = Leftover::Kind::Regular;
  leftover.entry = status;
  leftover.handle = handle;
  return leftover;
}

void ReadLeftover(Leftover& leftover, unsigned char* bytes, std::size_t capacity,
                  std::size_t& got) {
  ResultCode = 0;
  got = 0;
  for (std::size_t piece = 1; got < capacity && piece > 0;) {
    if (os::ErrorCode code = os::Read(leftover.handle, bytes + got, capacity - got, piece)) {
      CloseLeftover(leftover);
      return Refuse(RdBinOperation, code, NoName);
    }
    got += piece;
  }
  CloseLeftover(leftover);
}

void CloseLeftover(Leftover& leftover) {
  if (leftover.handle >= 0) os::Close(leftover.handle);
  leftover.handle = -1;
}

void RemoveLeftover(Book& book, const Leftover& leftover) {
  ResultCode = 0;
  if (leftover.entry.kind == os::FileKind::Regular) Release(leftover.entry.identity);
  if (os::ErrorCode code = os::Delete(book.newName.data()))
    Refuse(EraseOperation, code, book.newName);
}

void CompleteLeftover(Book& book) {
  ResultCode = 0;
  Move(book.newName, book.name);
  if (ResultCode == 0) book.keepBackup = true;
}

void ReleaseAll() {
  for (std::size_t i = 0; i < heldCount; ++i) os::Close(held[i].handle);
  heldCount = 0;
}

}  // namespace bk
