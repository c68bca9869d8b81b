// Text files read line by line and written text by text through a buffer that the caller
// supplies. Every failure is handed to ReportIOError; with StopOnError set (always, in
// this program) it ends the process, so callers never test a result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "io_error.h"
#include "os.h"
#include "text.h"

namespace bk {

using FileHandle = std::uint16_t;
using FileIdentity = os::FileIdentity;
using FileStatus = os::FileStatus;
inline constexpr FileHandle NoFile = 0xFFFF;
inline constexpr std::size_t NameWorkSize = 255;
inline constexpr std::size_t MaxOpenFiles = 8;
inline constexpr unsigned char EndMark = 26;  // Ctrl-Z

// Codes the layer shows instead of the system's own.
inline constexpr std::uint16_t CodeNotOpenForWriting = 5;
inline constexpr std::uint16_t CodeBufferRefused = 6;
inline constexpr std::uint16_t CodeWriteFailed = 240;

extern bool AtEnd;

// Names go to the system as a zero-terminated copy of at most 254 characters.
using NameWork = std::array<char, NameWorkSize>;
void CopyName(NameWork& work, ConstCharArray name);

// Shown each piece of a file that the layer reads from the system into the file's buffer, in
// order, before any of it is delivered.
using ReadWatcher = void (*)(void* context, const unsigned char* bytes, std::size_t count);

struct BufferRecord {
  enum class Mode : std::uint8_t { Neutral, Reading, Writing };
  unsigned char* buffer = nullptr;
  std::uint16_t size = 0;
  unsigned char* position = nullptr;
  std::int32_t count = 0;  // reading: bytes still to deliver; writing: room left
  FileHandle handle = NoFile;
  Mode mode = Mode::Neutral;
  bool writable = false;
  bool device = false;
  bool atEnd = false;
  bool failed = false;
  ReadWatcher watcher = nullptr;
  void* watchContext = nullptr;
};

// How a ReadLine call ended, beyond what AtEnd tells.
enum class LineEnd : std::uint8_t {
  Full,       // the array filled up; the rest of the line comes with the next call
  LineFeed,   // an LF byte
  EndMark,    // a Ctrl-Z byte of the data
  EndOfData,  // the end of the file: no byte could be taken
};
struct LineRead {
  std::size_t length;  // bytes stored, zero bytes of the data included
  LineEnd end;
};

// Module initialisation: StopOnError set and FlushAllFiles entered as an exit procedure.
void InitTextFiles();

// Without `followLinks`, a symbolic link at `name` is refused as OpenRead with code 40.
FileHandle OpenRead(ConstCharArray name, bool followLinks = true);
// What the system told of a file opened by OpenRead when it was opened: which file it is and
// its permissions. Nothing for other handles.
FileStatus StatusOf(FileHandle file);
// Creates a new file. A name that exists already, a symbolic link included, is refused: the
// new file never goes through a link or into another file. A `closed` file has no permission
// bits until it is given its own. A creation that fails after the file was made removes it.
FileHandle Create(ConstCharArray name, bool closed = false);
void AssignBuffer(FileHandle file, std::span<unsigned char> buffer);
// After AssignBuffer: every read into the file's buffer is shown to `watcher`.
void WatchReads(FileHandle file, ReadWatcher watcher, void* context);
// Reads the next line into `text`: CR bytes are dropped, an LF or a Ctrl-Z ends the line
// and is not stored. Sets AtEnd when the call met the end before it stored any byte.
LineRead ReadLine(FileHandle file, CharArray text);
// The next line where it lies whole in the file's buffer: the bytes before an LF, or before
// a CR that comes right before the LF, with no other CR and no Ctrl-Z among them and fewer
// than `capacity` of them. Then the line and its end are taken, exactly as ReadLine into an
// array of `capacity` characters would take them, and the result stays valid until the next
// call on the file. Otherwise nothing is taken and the result is empty with a null data():
// ReadLine must take the line. Never reads from the system.
std::span<const char> TakeBufferedLine(FileHandle file, std::size_t capacity);
// A form of the line scanner that this build holds: the file layer runs the fastest one the
// processor can run, and the tests hold every one it can run to the plain definition.
struct LineScanForm {
  const char* name;
  // The first of the bytes [p, end) that is LF, CR or Ctrl-Z; end when there is none.
  const unsigned char* (*firstStop)(const unsigned char* p, const unsigned char* end);
  bool runs;  // whether this processor can run it
};
// The forms, fastest first.
std::span<const LineScanForm> LineScanForms();
void WriteText(FileHandle file, ConstCharArray text);
void WriteLineEnd(FileHandle file);
// WrBin of the bytes, then WriteLineEnd: one copy into the buffer when both fit.
void WriteLine(FileHandle file, const void* data, std::size_t count);
void WrBin(FileHandle file, const void* data, std::size_t count);
void Flush(FileHandle file);
void Close(FileHandle file);
void FlushAllFiles();

}  // namespace bk
