// The operating-system services the program rests on, in the program's own terms.
// This header and os_posix.cc are the only place that talks to the system; every
// service answers 0 on success or the system's error number.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os {

using ErrorCode = std::uint16_t;

// Files. A handle is the system's descriptor.
ErrorCode OpenExisting(const char* name, int& handle);  // read-only; never a directory
// Creates or empties a file for reading and writing. With `model` set, the file gets the
// permission bits of that existing name (and its owner and group when running as root).
ErrorCode CreateFile(const char* name, const char* model, int& handle);
ErrorCode Read(int handle, void* buffer, std::size_t count, std::size_t& got);
ErrorCode Write(int handle, const void* data, std::size_t count, std::size_t& written);
enum class Origin { Start, Current, End };
ErrorCode Seek(int handle, std::int64_t distance, Origin origin, std::int64_t& position);
ErrorCode Close(int handle);
bool IsCharacterDevice(int handle);  // also a pipe or socket: nothing that can be positioned

// Names.
ErrorCode QueryName(const char* name);  // the name itself, a dangling link included
// True when `name` is a symbolic link that leads to the very file `other` names.
bool LinksTo(const char* name, const char* other);
ErrorCode Delete(const char* name);
ErrorCode Move(const char* oldName, const char* newName);  // never replaces newName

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

}  // namespace os
