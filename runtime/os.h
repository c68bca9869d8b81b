// The operating-system services the program rests on, in the program's own terms.
// This header and os_posix.cc are the only place that talks to the system; every
// service answers 0 on success or the system's error number.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os {

using ErrorCode = std::uint16_t;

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
// What the system tells of a file while it is open.
struct FileStatus {
  FileIdentity identity;
  Permissions permissions;
};

// Files. A handle is the system's descriptor.
// Read-only; never a directory. `status` describes the file opened.
ErrorCode OpenExisting(const char* name, int& handle, FileStatus& status);
// Creates a new file for reading and writing; an existing name, a symbolic link included, is
// refused (EEXIST). With `model` set, the file is created private and then given the model's
// permission bits (and its owner and group when running as root).
ErrorCode CreateFile(const char* name, const Permissions* model, int& handle);
ErrorCode Read(int handle, void* buffer, std::size_t count, std::size_t& got);
ErrorCode Write(int handle, const void* data, std::size_t count, std::size_t& written);
enum class Origin { Start, Current, End };
ErrorCode Seek(int handle, std::int64_t distance, Origin origin, std::int64_t& position);
ErrorCode Close(int handle);
bool IsCharacterDevice(int handle);  // also a pipe or socket: nothing that can be positioned

// Names.
ErrorCode QueryName(const char* name);  // the name itself, a dangling link included
// The file `name` leads to, links followed; with `followLinks` false the entry itself, and
// `isLink` tells whether that is a symbolic link.
ErrorCode Identify(const char* name, bool followLinks, FileIdentity& identity, bool& isLink);
// True for the codes that say a name leads to no file at all.
bool LeadsNowhere(ErrorCode code);
ErrorCode Delete(const char* name);
ErrorCode Move(const char* oldName, const char* newName);  // never replaces newName
// Takes, once, an exclusive lock on the current directory that lasts until the process ends,
// without adding a file to it. EWOULDBLOCK when another process holds it; 0 when taken, and
// also when its file system cannot lock. When the directory cannot be opened, OpenExisting and
// CreateFile lock each file instead while it is open, and refuse one locked elsewhere with
// EWOULDBLOCK.
ErrorCode LockCurrentDirectory();

// Standard handles, written with plain byte counts; the result is not reported.
void WriteStandard(int handle, const void* data, std::size_t count);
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
void* AllocateBlock(std::size_t size);  // nullptr when memory is exhausted
void ReleaseBlock(void* block);
// A block of `size` bytes (a power of two) at an address that is a multiple of it, which the
// system may back with huge pages; nullptr when memory is exhausted.
void* AllocateArena(std::size_t size);
void ReleaseArena(void* arena, std::size_t size);

}  // namespace os
