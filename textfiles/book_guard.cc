#include "book_guard.h"

#include <array>
#include <cstring>
#include <string>

#include "file_names.h"
#include "io_error.h"
#include "os.h"
#include "text_file.h"

namespace bk {
namespace {

// Files this run holds locked, one handle each, open until the process ends.
constexpr std::size_t MaxHeld = 12;
struct Held {
  FileIdentity identity;
  int handle = -1;
};
std::array<Held, MaxHeld> held;
std::size_t heldCount = 0;

// The book read last: which file it is, as it was when opened.
struct BookRead {
  bool read = false;
  FileStatus status;
};
BookRead lastRead;
// Every file a book was read from in this run: until the run ends, it holds the book's bytes
// as they were, whatever its names are by now.
std::array<FileIdentity, MaxHeld> readFrom;
std::size_t readCount = 0;

bool Holds(FileIdentity identity) {
  for (std::size_t i = 0; i < heldCount; ++i)
    if (held[i].identity == identity) return true;
  return false;
}

// Locks the open file for the rest of the run through a handle of its own. Busy when another
// process holds it; a file system that cannot lock lets the run go on without.
os::ErrorCode Lock(int handle, FileIdentity identity) {
  if (Holds(identity)) return 0;
  int copy;
  if (os::ErrorCode code = os::Duplicate(handle, copy)) return code;
  os::ErrorCode code = os::LockFile(copy);
  if (code != 0 || heldCount == MaxHeld) {
    os::Close(copy);
    return code != 0 && !os::Cannot(os::Ability::Locks) ? code : 0;
  }
  held[heldCount++] = Held{identity, copy};
  return 0;
}

// A way along symbolic links: each step looked at before it is taken, as the system would take
// it, with the owner of every link met, also of those in the directories of a link's target.
// Each step is reached through no link, so that none is passed unseen.
constexpr std::size_t PathSize = 4096;
constexpr std::size_t MaxLinks = 40;  // as many as the system follows for one name
struct LinkWay {
  std::array<std::uint32_t, MaxLinks> owners;
  std::size_t links = 0;
};

// Replaces the first `taken` bytes of the `length` bytes at `rest` with `target`.
bool Splice(std::array<char, PathSize>& rest, std::size_t& length, std::size_t taken,
            const char* target, std::size_t targetLength) {
  if (targetLength + length - taken >= PathSize) return false;
  std::memmove(rest.data() + targetLength, rest.data() + taken, length - taken);
  std::memcpy(rest.data(), target, targetLength);
  length = targetLength + length - taken;
  rest[length] = '\0';
  return true;
}

// Follows the symbolic link `name` to the file at the end of its chain.
os::ErrorCode Follow(const char* name, FileStatus& end, LinkWay& way) {
  // `walked` leads to a file through no link; `rest` is the way still to go from there.
  std::array<char, PathSize> walked{}, rest{}, step{}, target{};
  std::size_t nameLength = std::strlen(name), walkedLength = 0;
  if (nameLength >= PathSize) return os::NameTooLong;
  for (std::size_t i = 0; i < nameLength; ++i)
    if (name[i] == '/') walkedLength = i + 1;
  std::memcpy(walked.data(), name, walkedLength);
  std::size_t restLength = nameLength - walkedLength, at = 0;
  std::memcpy(rest.data(), name + walkedLength, restLength);
  bool reached = false;
  for (;;) {
    while (at < restLength && rest[at] == '/') ++at;
    // A target that is the root itself.
    if (at == restLength) return reached ? 0 : os::LookAt(walked.data(), false, end);
    std::size_t next = at;
    while (next < restLength && rest[next] != '/') ++next;
    step = walked;
    std::size_t stepLength = walkedLength;
    if (stepLength > 0 && step[stepLength - 1] != '/') step[stepLength++] = '/';
    if (stepLength + next - at >= PathSize) return os::NameTooLong;
    std::memcpy(step.data() + stepLength, rest.data() + at, next - at);
    stepLength += next - at;
    step[stepLength] = '\0';
    FileStatus status;
    // A link on the way to the step, where the walk found none: someone is moving files here.
    if (os::ErrorCode code = os::LookAtStep(step.data(), status, target.data(), target.size()))
      return code == os::TooManyLinks ? os::Busy : code;
    if (status.kind != os::FileKind::SymbolicLink) {
      walked = step;
      walkedLength = stepLength;
      at = next;
      end = status;
      reached = true;
      continue;
    }
    if (way.links == MaxLinks) return os::TooManyLinks;
    way.owners[way.links++] = status.permissions.owner;
    if (!Splice(rest, restLength, next, target.data(), std::strlen(target.data())))
      return os::NameTooLong;
    at = 0;
    reached = false;
    // A target from the root starts there; any other in the link's own directory.
    if (rest[0] == '/') {
      walked[0] = '/';
      walkedLength = 1;
    }
  }
}

// Every link on the way must be the user's, the end file owner's or root's: no one else can
// lead the run to a file, while a file's owner may lead anyone to it. The system's own links
// (merged /bin, /var/run) are root's, and no one else can make one of root's.
bool Trusted(const LinkWay& way, const FileStatus& end) {
  for (std::size_t i = 0; i < way.links; ++i) {
    std::uint32_t owner = way.owners[i];
    if (owner != os::EffectiveUser() && owner != end.permissions.owner && owner != os::SystemUser)
      return false;
  }
  return true;
}

// Where a name leads, as long as it leads to a regular file by a trusted way: the code of the
// refusal otherwise. `entry` is the name's own entry, `end` the file at the end of its links.
os::ErrorCode Resolve(const NameWork& work, FileStatus& entry, FileStatus& end) {
  if (os::ErrorCode code = os::LookAt(work.data(), false, entry)) return code;
  end = entry;
  if (entry.kind == os::FileKind::SymbolicLink) {
    LinkWay way;
    if (os::ErrorCode code = Follow(work.data(), end, way)) return code;
    if (!Trusted(way, end)) return os::AccessDenied;
  }
  if (end.kind == os::FileKind::Directory) return os::IsDirectory;
  if (end.kind != os::FileKind::Regular) return os::NotRegularFile;
  return 0;
}

// TRUE when another run holds the file the backup name leads to. The file is only locked,
// never read.
bool BackupHeldElsewhere(ConstCharArray backup) {
  NameWork work;
  CopyName(work, backup);
  FileStatus entry, target;
  if (Resolve(work, entry, target) != 0 || Holds(target.identity)) return false;
  int handle;
  FileStatus status;
  if (os::OpenExisting(work.data(), true, handle, status) != 0) return false;
  bool elsewhere =
      status.kind == os::FileKind::Regular && Lock(handle, status.identity) == os::Busy;
  os::Close(handle);
  return elsewhere;
}

FileHandle Refuse(ConstCharArray name, ConstCharArray backup, os::ErrorCode code) {
  // A book that cannot be read while another run holds its backup is that run's new book.
  if (code != os::Busy && BackupHeldElsewhere(backup)) code = os::Busy;
  NameWork work;
  CopyName(work, name);
  LastSystemError = code;
  ReportIOError(OpenReadOperation, code, work);
  return NoFile;
}

void RefuseMove(ConstCharArray name) {
  NameWork work;
  CopyName(work, name);
  LastSystemError = os::Stale;
  ReportIOError(RenameOperation, os::Stale, work);
}

void Report(IoOperation operation, os::ErrorCode code, const NameWork& work) {
  LastSystemError = code;
  ReportIOError(operation, code, work);
}

// This cycle's backup is a second name of the file read; and the new book's lock, whose
// handle flushes the file system where the directory cannot be opened.
bool linked = false;
int newBook = -1;

// After the exchange, `newWork` holds what the book's name held: the book read goes (its
// lines are in the new book, and in the backup where that is a second name of it); anything
// else another program saved there is put back, and the move refused.
os::ErrorCode TakeBack(const NameWork& newWork, const NameWork& work) {
  FileStatus old;
  os::ErrorCode code = os::LookAt(newWork.data(), false, old);
  // A link at the book's name that led to the book read goes as the book would.
  if (code == 0 && old.kind == os::FileKind::SymbolicLink)
    code = os::LookAt(newWork.data(), true, old);
  // What cannot be looked at stays; the next run settles it.
  if (code != 0) {
    Report(OpenReadOperation, code, newWork);
    return 0;
  }
  if (old.identity != lastRead.status.identity) {
    if (os::ErrorCode code = os::Exchange(newWork.data(), work.data())) return code;
    return os::Stale;
  }
  if (os::ErrorCode code = os::Delete(newWork.data())) Report(EraseOperation, code, newWork);
  return 0;
}

}  // namespace

FileHandle OpenBook(ConstCharArray name, ConstCharArray backup) {
  NameWork work;
  CopyName(work, name);
  FileStatus entry, end;
  if (os::ErrorCode code = Resolve(work, entry, end)) return Refuse(name, backup, code);
  // The open's own failure is reported here, after the look at the backup. Only a link that
  // was looked at and judged is followed.
  const bool viaLink = entry.kind == os::FileKind::SymbolicLink;
  bool stop = StopOnError;
  StopOnError = false;
  FileHandle file = OpenRead(name, viaLink);
  StopOnError = stop;
  // A link where the look found a file: someone is moving files here.
  if (ResultCode == os::TooManyLinks && !viaLink) return Refuse(name, backup, os::Busy);
  if (ResultCode != 0) return Refuse(name, backup, ResultCode);
  // The file opened must be the one looked at, and the name must still lead where it was
  // looked at: otherwise someone is moving files here.
  FileStatus status = StatusOf(file), again;
  if (status.identity != end.identity || status.kind != os::FileKind::Regular ||
      os::LookAt(work.data(), false, again) != 0 || again.identity != entry.identity)
    return Refuse(name, backup, os::Busy);
  if (os::ErrorCode code = Lock(file, status.identity)) return Refuse(name, backup, code);
  if (BackupHeldElsewhere(backup)) return Refuse(name, backup, os::Busy);
  if ((status.permissions.mode & 07777) == 0) return Refuse(name, backup, os::AccessDenied);
  lastRead = BookRead{true, status};
  if (readCount < readFrom.size()) readFrom[readCount++] = status.identity;
  return file;
}

bool HoldsABook(ConstCharArray backup, std::span<const ConstCharArray> books) {
  NameWork work;
  CopyName(work, backup);
  ResultCode = 0;
  FileStatus self;
  if (os::LookAt(work.data(), false, self) != 0) return true;
  if (self.kind == os::FileKind::SymbolicLink) {
    // A link that leads nowhere holds nothing and leads to nothing.
    os::ErrorCode code = os::LookAt(work.data(), true, self);
    if (code != 0) return !os::LeadsNowhere(code);
  }
  for (std::size_t i = 0; i < readCount; ++i)
    if (readFrom[i] == self.identity) return true;
  for (ConstCharArray book : books) {
    CopyName(work, book);
    FileStatus target;
    os::ErrorCode code = os::LookAt(work.data(), true, target);
    if (code == 0 ? target.identity == self.identity : !os::LeadsNowhere(code)) return true;
  }
  return false;
}

void CheckUnchanged(ConstCharArray name) {
  NameWork work;
  CopyName(work, name);
  ResultCode = 0;
  FileStatus now;
  const FileStatus& then = lastRead.status;
  // A change of the bytes may keep the size and put the modification time back; the change
  // time moves with it.
  if (!lastRead.read || os::LookAt(work.data(), true, now) != 0 || now.identity != then.identity ||
      now.size != then.size || now.modified != then.modified || now.changed != then.changed)
    RefuseMove(name);
}

void MakeBackup(ConstCharArray name, ConstCharArray backup) {
  NameWork work, backupWork;
  CopyName(work, name);
  CopyName(backupWork, backup);
  ResultCode = 0;
  FileStatus& then = lastRead.status;
  FileStatus entry, second, moved;
  auto sameEntry = [&] {
    return os::LookAt(work.data(), false, entry) == 0 &&
           os::LookAt(backupWork.data(), false, second) == 0 && entry.identity == second.identity;
  };
  linked = sameEntry() && os::LookAt(backupWork.data(), true, moved) == 0 &&
           moved.identity == then.identity;
  if (linked) return;
  os::ErrorCode code = os::Link(work.data(), backupWork.data());
  if (code != 0 && os::Cannot(os::Ability::SecondNames)) {
    // PutInPlace moves the book there, which a backup kept in place would refuse.
    if (os::QueryName(backupWork.data()) == 0) Report(RenameOperation, os::Exists, work);
    return;
  }
  if (code != 0) return Report(RenameOperation, code, work);
  if (os::LookAt(backupWork.data(), true, moved) == 0 && moved.identity == then.identity &&
      moved.size == then.size && moved.modified == then.modified) {
    // The link changes the file's change time, which CheckUnchanged looks at again later.
    then = moved;
    linked = true;
    return;
  }
  // Another program put a file under the book's name between the look and the link: the
  // second name made of it goes again.
  if (sameEntry()) os::Delete(backupWork.data());
  RefuseMove(name);
}

FileHandle CreateBook(ConstCharArray newName) {
  FileHandle file = Create(newName, true);
  if (ResultCode != 0) return file;
  // Root's new book is the book owner's at once, so that the owner's own next run can settle
  // what an interrupted run leaves; its mode keeps it from everyone else until it is finished.
  // A refusal here meets the run again, and is reported, when the book is finished.
  os::GiveOwner(file, lastRead.status.permissions);
  FileStatus status;
  if (os::LookAtOpen(file, status) == 0 && Lock(file, status.identity) == 0 && heldCount > 0 &&
      held[heldCount - 1].identity == status.identity)
    newBook = held[heldCount - 1].handle;
  return file;
}

void ForgetBooks() {
  for (std::size_t i = 0; i < heldCount; ++i) os::Close(held[i].handle);
  heldCount = 0;
  readCount = 0;
  lastRead = BookRead{};
  linked = false;
  newBook = -1;
}

void FinishBook(FileHandle file) {
  Flush(file);
  ResultCode = 0;
  NameWork none{};
  if (os::ErrorCode code = os::FlushFile(file)) return Report(FlushOperation, code, none);
  if (os::ErrorCode code = os::SetPermissions(file, lastRead.status.permissions))
    return Report(CloseOperation, code, none);
  // The mode and owner go to the disk with the file: a directory's flush does not carry them
  // on every file system.
  if (os::ErrorCode code = os::FlushFile(file)) Report(FlushOperation, code, none);
}

void PutInPlace(ConstCharArray newName, ConstCharArray name, ConstCharArray backup,
                bool keepBackup) {
  NameWork work, newWork;
  CopyName(work, name);
  CopyName(newWork, newName);
  ResultCode = 0;
  // The book's name must still lead to the book read: a file another program put there
  // meanwhile is not replaced.
  CheckUnchanged(name);
  if (ResultCode != 0) return;
  if (linked || keepBackup) {
    // An exchange gives back what the book's name held: a book another program saved there
    // since the last look is put back, not lost. Where the file system cannot exchange, a
    // plain rename.
    os::ErrorCode code = os::Exchange(newWork.data(), work.data());
    if (code != 0 && (os::Cannot(os::Ability::Exchange) || os::LeadsNowhere(code)))
      code = os::Replace(newWork.data(), work.data());
    else if (code == 0)
      code = TakeBack(newWork, work);
    if (code == os::Stale) return RefuseMove(name);
    if (code != 0) return Report(RenameOperation, code, newWork);
    if (ResultCode != 0) return;
  } else {
    // Without second names the one window lies between these renames, both copies whole.
    Rename(name, backup);
    if (ResultCode != 0) return;
    Rename(newName, name);
    if (ResultCode != 0) return;
  }
  linked = false;
  NameWork none{};
  if (os::ErrorCode code = os::FlushDirectory(newBook)) Report(FlushOperation, code, none);
}

bool LeftoverExists(ConstCharArray newName) {
  NameWork work;
  CopyName(work, newName);
  ResultCode = 0;
  FileStatus entry;
  os::ErrorCode code = os::LookAt(work.data(), false, entry);
  if (code == 0) return true;
  if (!os::LeadsNowhere(code)) Report(OpenReadOperation, code, work);
  return false;
}

void ReadLeftover(ConstCharArray newName, ConstCharArray name, ConstCharArray backup,
                  ConstCharArray reportAs, std::string& bytes) {
  NameWork work, bookWork;
  CopyName(work, newName);
  CopyName(bookWork, reportAs);
  ResultCode = 0;
  bytes.clear();
  // A run under way holds one of the two, whatever it has moved, even where its new book is
  // not to be opened by this user.
  if (BackupHeldElsewhere(name) || BackupHeldElsewhere(backup))
    return Report(OpenReadOperation, os::Busy, bookWork);
  // A leftover gone since the first look was put in place by a run that has ended meanwhile:
  // another run at work, like a lock held.
  auto failed = [&](os::ErrorCode code) {
    return os::LeadsNowhere(code) ? Report(OpenReadOperation, os::Busy, bookWork)
                                  : Report(OpenReadOperation, code, work);
  };
  FileStatus entry, status;
  if (os::ErrorCode code = os::LookAt(work.data(), false, entry)) return failed(code);
  if (entry.kind != os::FileKind::Regular) return RefuseLeftover(newName);
  int handle;
  if (os::ErrorCode code = os::OpenExisting(work.data(), false, handle, status))
    return failed(code);
  os::ErrorCode code = status.identity == entry.identity ? Lock(handle, status.identity) : os::Busy;
  std::array<char, 65536> chunk;
  for (std::size_t got = 1; code == 0 && got > 0;) {
    code = os::Read(handle, chunk.data(), chunk.size(), got);
    bytes.append(chunk.data(), got);
  }
  os::Close(handle);
  if (code == os::Busy) return Report(OpenReadOperation, code, bookWork);
  if (code != 0) Report(RdBinOperation, code, NameWork{});
}

bool SameFile(ConstCharArray first, ConstCharArray second) {
  NameWork one, other;
  CopyName(one, first);
  CopyName(other, second);
  FileStatus a, b;
  return os::LookAt(one.data(), false, a) == 0 && os::LookAt(other.data(), false, b) == 0 &&
         a.kind == os::FileKind::Regular && b.kind == os::FileKind::Regular &&
         a.identity == b.identity;
}

void RefuseLeftover(ConstCharArray newName) {
  NameWork work;
  CopyName(work, newName);
  Report(CreateOperation, os::Exists, work);
}

void ForgetLastRead() {
  if (readCount > 0) --readCount;
  lastRead = BookRead{};
}

}  // namespace bk
