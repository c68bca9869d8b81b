// The operating-system services the program rests on, in the program's own terms.
// This header and os_posix.cc are the only place that talks to the system; every
// service answers 0 on success or the system's error number.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os {

using ErrorCode = std::uint16_t;
// The system's codes for refusals that the program decides itself.
inline constexpr ErrorCode Busy = 11;  // another process holds what is needed
inline constexpr ErrorCode AccessDenied = 13;
inline constexpr ErrorCode Exists = 17;
inline constexpr ErrorCode IsDirectory = 21;
inline constexpr ErrorCode NotRegularFile = 22;
inline constexpr ErrorCode NameTooLong = 36;
inline constexpr ErrorCode TooManyLinks = 40;  // also a link where no link may be followed
inline constexpr ErrorCode Stale = 116;        // a file is no longer what it was
inline constexpr ErrorCode OutOfMemory = 12;

// Which file a name leads to: equal for two names of the same file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
struct Permissions {
  std::uint32_t mode = 0;  // the permission bits, set-user-ID, set-group-ID and sticky included
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
};
enum class FileKind : std::uint8_t { Regular, Directory, SymbolicLink, Other };
// What the system tells of a file, open or by name.
struct FileStatus {
  FileIdentity identity;
  Permissions permissions;
  FileKind kind = FileKind::Other;
  std::int64_t size = 0;
  std::uint32_t names = 0;    // how many names the file has (its link count)
  std::int64_t modified = 0;  // nanoseconds since the epoch
  std::int64_t changed = 0;   // the last change of bytes or attributes, which no program can set
};

// What the file system of the books (or the system beneath it) cannot do. Each is learned here,
// inside runtime/, from what a call answers, the first time a call shows it, and holds for the
// rest of the process. The layers above ask by name, right after a call failed, whether the
// failure was such a lack; they never read an ability from an error code.
enum class Ability : std::uint8_t {
  SecondNames,        // Link: no second name of a file, or none that is the same file
  Exchange,           // Exchange: no swap of two names in one step
  RenameNoReplace,    // Move: no rename that refuses an existing name (a look stands in)
  Locks,              // LockFile: no locks (the run goes on without)
  Owners,             // GiveOwner, SetPermissions: no owner or group can be given
  Modes,              // SetPermissions: no permission bits can be given
  Flush,              // FlushFile: nothing reaches stable storage through a flush (fusefat: asked
                      // of the current directory's file system, as RemoveOpenFiles)
  LookThroughNoLink,  // LookAtStep: the system cannot look at a name through no link
  // Delete, Replace: a file removed (or renamed over) while it is open stays, hidden, until it
  // is closed, and for good where the file system's daemon ends first (FUSE); asked of the
  // current directory's file system
  RemoveOpenFiles,
};
inline constexpr std::size_t AbilityCount = 9;
// TRUE once a call has shown that the file system cannot do `ability`.
bool Cannot(Ability ability);

// Files. A handle is the system's descriptor, never one of the standard handles 0, 1 and 2.
// Read-only; never blocks, and never makes a terminal the controlling one. `status` describes
// the file opened. Without `followLinks`, a symbolic link at `name` is refused (TooManyLinks).
ErrorCode OpenExisting(const char* name, bool followLinks, int& handle, FileStatus& status);
// Creates a new file for reading and writing; an existing name, a symbolic link included, is
// refused (EEXIST). A `closed` file may be read and written by its owner alone (0600 less the
// umask); otherwise 0666 less the umask.
ErrorCode CreateFile(const char* name, bool closed, int& handle);
// Closes the handle, then removes the file `name` when it is still the file that was open
// there: no file is removed while this process holds it open.
void RemoveCreated(const char* name, int handle);
ErrorCode Read(int handle, void* buffer, std::size_t count, std::size_t& got);
// Reads at `offset` without moving the handle's position.
ErrorCode ReadAt(int handle, void* buffer, std::size_t count, std::int64_t offset,
                 std::size_t& got);
ErrorCode Write(int handle, const void* data, std::size_t count, std::size_t& written);
enum class Origin { Start, Current, End };
ErrorCode Seek(int handle, std::int64_t distance, Origin origin, std::int64_t& position);
ErrorCode Close(int handle);
bool IsCharacterDevice(int handle);  // also a pipe or socket: nothing that can be positioned
// Flushes the file's data and attributes to stable storage; 0 where the file system has no such
// flush (Cannot(Ability::Flush)).
ErrorCode FlushFile(int handle);
// Gives the file its permission bits; and first its owner and group when running as root. A
// file system without owners (Cannot(Ability::Owners)) still gets the bits; its refusal is
// answered once the bits are given. One without modes answers with Cannot(Ability::Modes).
ErrorCode SetPermissions(int handle, const Permissions& permissions);
// Running as root, gives the file its owner and group; for any other user, changes nothing.
ErrorCode GiveOwner(int handle, const Permissions& permissions);
// Flushes the current directory's entries to stable storage. Where the directory cannot be
// opened, the whole file system of the file at `handle` is flushed instead.
ErrorCode FlushDirectory(int handle);
// What the system tells of an open file.
ErrorCode LookAtOpen(int handle, FileStatus& status);
// An exclusive lock on the open file, never waited for: Busy when another holder has it. Any
// other code is the file system's lack of locks (Cannot(Ability::Locks)).
ErrorCode LockFile(int handle);
// A second handle of the same open file, which keeps its lock when the first is closed.
ErrorCode Duplicate(int handle, int& copy);

// Names.
ErrorCode QueryName(const char* name);  // the name itself, a dangling link included
// The file `name` leads to, links followed; with `followLinks` false the entry itself.
ErrorCode LookAt(const char* name, bool followLinks, FileStatus& status);
// The entry `name` itself, as LookAt without following links, but reached through no symbolic
// link: TooManyLinks when one lies on its way (where the system cannot tell, it is not asked).
// When the entry is a link, `target` holds where it leads, with a zero after it (NameTooLong
// when that does not fit).
ErrorCode LookAtStep(const char* name, FileStatus& status, char* target, std::size_t capacity);
// True for the codes that say a name leads to no file at all.
bool LeadsNowhere(ErrorCode code);
ErrorCode Delete(const char* name);
// Never replaces newName. Where the file system has no such rename, a look that finds no
// newName stands in, and the caller's locks keep other runs away.
ErrorCode Move(const char* oldName, const char* newName);
// Renames, replacing whatever newName is, in one step.
ErrorCode Replace(const char* oldName, const char* newName);
// Swaps the two names' files in one step; a code with Cannot(Ability::Exchange) where the file
// system cannot.
ErrorCode Exchange(const char* oldName, const char* newName);
// A second name of the file `existing` (a link at `existing` is not followed); never replaces.
// A code with Cannot(Ability::SecondNames) where the file system makes none, or makes one that
// the kernel takes for another file (sshfs): that name is removed again.
ErrorCode Link(const char* existing, const char* newName);
std::uint32_t EffectiveUser();
inline constexpr std::uint32_t SystemUser = 0;  // root

// Standard handles, written with plain byte counts; the result is not reported.
void WriteStandard(int handle, const void* data, std::size_t count);
// All `count` bytes to a standard handle, in as many writes as it takes; the error that
// stopped it otherwise (a write that takes nothing counts as a full device).
ErrorCode WriteStandardWhole(int handle, const void* data, std::size_t count);
// The system's text for an error code, such as "No space left on device".
const char* ErrorText(ErrorCode code);
constexpr int StandardOutput = 1;
constexpr int StandardError = 2;

// Process.
// Opens /dev/null on any closed standard handle and keeps SIGPIPE and SIGXFSZ from
// killing the process: their failures show up as failed writes instead.
void PrepareProcess();
[[noreturn]] void ExitNow(int code);
void InstallBreakHandler(void (*handler)());
// The program's full file name; false when it is unknown or does not fit with its zero.
bool ProgramFileName(char* buffer, std::size_t capacity);
// Converts a code address to its offset within the program file.
std::uintptr_t ProgramOffset(const void* address);

// Heap blocks.
void* AllocateBlock(std::size_t size);         // nullptr when memory is exhausted
void* AllocateClearedBlock(std::size_t size);  // of zero bytes; nullptr when memory is exhausted
void ReleaseBlock(void* block);
// A block of `size` bytes (a power of two) at an address that is a multiple of it, which the
// system may back with huge pages. OutOfMemory when memory is exhausted; any other code is a
// release of memory that the system refused.
ErrorCode AllocateArena(std::size_t size, void*& arena);
ErrorCode ReleaseArena(void* arena, std::size_t size);

}  // namespace os
