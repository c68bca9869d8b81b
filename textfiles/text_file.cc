#include "text_file.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#include "io_error.h"
#include "os.h"
#include "process.h"
#include "text.h"
#include "vector.h"

namespace bk {

bool StopOnError = true;
bool AtEnd = false;
std::uint16_t ResultCode = 0;
std::uint16_t LastSystemError = 0;

namespace {

// What the layer knows of a file opened through it. A fixed table: the layer allocates
// nothing, and this program has one file open at a time.
struct FileInfo {
  bool used = false;
  FileHandle handle = NoFile;
  bool writable = false;
  bool device = false;
  bool buffered = false;
  BufferRecord record;
  FileStatus status;
};
std::array<FileInfo, MaxOpenFiles> files;

constexpr int NoByte = -1;
constexpr std::uint16_t TooManyOpenFiles = 24;  // EMFILE

FileInfo* Find(FileHandle handle) {
  for (FileInfo& f : files)
    if (f.used && f.handle == handle) return &f;
  return nullptr;
}

BufferRecord* RecordOf(FileHandle handle) {
  FileInfo* f = Find(handle);
  return f != nullptr && f->buffered ? &f->record : nullptr;
}

bool Failed(os::ErrorCode code) {
  if (code == 0) return false;
  LastSystemError = code;
  return true;
}

// A failed read is reported, not taken for the end of the data: otherwise the rewritten file
// would hold only the lines read so far.
void ReportReadFailure() { ReportIOError(RdBinOperation); }

int TakeByte(FileHandle handle) {
  BufferRecord* r = RecordOf(handle);
  if (r == nullptr) {
    unsigned char byte;
    std::size_t got;
    if (Failed(os::Read(handle, &byte, 1, got))) {
      ReportReadFailure();
      return NoByte;
    }
    return got == 1 ? byte : NoByte;
  }
  // In writing mode count is the room left, not bytes to deliver.
  if (r->count > 0 && r->mode == BufferRecord::Mode::Reading) {
    --r->count;
    return *r->position++;
  }
  if (r->atEnd || r->failed || r->mode == BufferRecord::Mode::Writing) return NoByte;
  std::size_t got;
  os::ErrorCode code = os::Read(handle, r->buffer, r->size, got);
  r->position = r->buffer;
  r->mode = BufferRecord::Mode::Reading;
  if (Failed(code)) {
    r->failed = true;
    r->count = 0;
    ReportReadFailure();
    return NoByte;
  }
  if (got == 0) {
    r->atEnd = true;
    r->count = 0;
    return NoByte;
  }
  if (r->watcher != nullptr) r->watcher(r->watchContext, r->buffer, got);
  r->count = static_cast<std::int32_t>(got) - 1;
  return *r->position++;
}

// One system write of bytes that must all be taken.
bool WriteAll(FileHandle handle, const void* data, std::size_t count) {
  std::size_t written;
  return !Failed(os::Write(handle, data, count, written)) && written == count;
}

void ReportWrBin(std::uint16_t code) { ReportIOError(WrBinOperation, code); }

// The rows the line scanner compares with: bit 4, Ctrl-Z, CR. Not const and not internal, so
// that a scan reads them once where it starts.
using ScanRow = std::array<unsigned char, 32>;
constexpr ScanRow ScanRowOf(unsigned char byte) {
  ScanRow row{};
  for (unsigned char& b : row) b = byte;
  return row;
}

}  // namespace

extern std::array<ScanRow, 3> ScanRows;
alignas(32) std::array<ScanRow, 3> ScanRows = {ScanRowOf(0x10), ScanRowOf(EndMark),
                                               ScanRowOf('\r')};

namespace {

// The line scanner's forms: the bytes up to the next LF, CR or Ctrl-Z are a line's or a piece's,
// and both ways of taking a line, ReadLine and TakeBufferedLine, find them with it.
namespace portable {
using namespace vec::portable;
#include "line_scan.inc"
}  // namespace portable

#define BK_VECTOR_ROUTINE "line_scan.inc"
#include "vector_x86_forms.inc"

const unsigned char* ChooseFirstStop(const unsigned char* p, const unsigned char* end);

// The scanner for this processor, chosen at the first call.
const unsigned char* (*firstStop)(const unsigned char*, const unsigned char*) = ChooseFirstStop;

const unsigned char* ChooseFirstStop(const unsigned char* p, const unsigned char* end) {
  for (const LineScanForm& form : LineScanForms()) {
    if (form.runs) {
      firstStop = form.firstStop;
      break;
    }
  }
  return firstStop(p, end);
}

const unsigned char* FirstStop(const unsigned char* p, const unsigned char* end) {
  return firstStop(p, end);
}

}  // namespace

void CopyName(NameWork& work, ConstCharArray name) {
  CopyText(std::span<char>(work.data(), NameWorkSize - 1), name);
  work[std::min(TextLength(name), NameWorkSize - 1)] = '\0';
}

void InitTextFiles() {
  StopOnError = true;
  AddExitProcedure(FlushAllFiles);
}

namespace {

// Enters a newly opened file in the table; NoFile when it is full, and then the descriptor is
// closed and a file just created removed.
FileHandle Register(int fd, bool writable, bool device, const char* created = nullptr) {
  for (FileInfo& f : files) {
    if (!f.used) {
      f = FileInfo{true, static_cast<FileHandle>(fd), writable, device, false, {}, {}};
      return f.handle;
    }
  }
  if (created != nullptr)
    os::RemoveCreated(created, fd);
  else
    os::Close(fd);
  LastSystemError = TooManyOpenFiles;
  return NoFile;
}

}  // namespace

FileHandle OpenRead(ConstCharArray name, bool followLinks) {
  NameWork work;
  CopyName(work, name);
  ResultCode = 0;
  int fd;
  FileStatus status;
  if (!Failed(os::OpenExisting(work.data(), followLinks, fd, status))) {
    FileHandle handle = Register(fd, false, os::IsCharacterDevice(fd));
    if (handle != NoFile) {
      Find(handle)->status = status;
      return handle;
    }
  }
  ReportIOError(OpenReadOperation, 0, work);
  return NoFile;
}

FileStatus StatusOf(FileHandle handle) {
  FileInfo* f = Find(handle);
  return f != nullptr ? f->status : FileStatus{};
}

FileHandle Create(ConstCharArray name, bool closed) {
  NameWork work;
  CopyName(work, name);
  ResultCode = 0;
  int fd;
  if (!Failed(os::CreateFile(work.data(), closed, fd))) {
    FileHandle handle = Register(fd, true, false, work.data());
    if (handle != NoFile) return handle;
  }
  ReportIOError(CreateOperation, 0, name);
  return NoFile;
}

void AssignBuffer(FileHandle handle, std::span<unsigned char> buffer) {
  ResultCode = 0;
  FileInfo* f = Find(handle);
  if (f == nullptr) return;
  BufferRecord& r = f->record;
  r = BufferRecord{};
  r.buffer = r.position = buffer.data();
  r.size = static_cast<std::uint16_t>(buffer.size());
  r.handle = handle;
  r.writable = f->writable;
  r.device = f->device;
  f->buffered = true;
}

void WatchReads(FileHandle handle, ReadWatcher watcher, void* context) {
  if (FileInfo* f = Find(handle)) {
    f->record.watcher = watcher;
    f->record.watchContext = context;
  }
}

LineRead ReadLine(FileHandle handle, CharArray text) {
  ResultCode = 0;
  BufferRecord* r = RecordOf(handle);
  std::size_t i = 0;
  for (;;) {
    if (i == text.size()) {
      AtEnd = false;
      return {i, LineEnd::Full};
    }
    if (r != nullptr && r->count > 0 && r->mode == BufferRecord::Mode::Reading) {
      // The bytes up to the next LF, CR or Ctrl-Z are stored as they are: move them in one
      // piece, as far as the buffer and the array allow. TakeByte takes the one that stops.
      std::size_t n = std::min(static_cast<std::size_t>(r->count), text.size() - i);
      n = static_cast<std::size_t>(FirstStop(r->position, r->position + n) - r->position);
      std::memcpy(text.data() + i, r->position, n);
      i += n;
      r->position += n;
      r->count -= static_cast<std::int32_t>(n);
      if (r->count == 0 || i == text.size()) continue;
    }
    int c = TakeByte(handle);
    if (c == NoByte || c == EndMark) {
      text[i] = '\0';
      AtEnd = i == 0;
      return {i, c == NoByte ? LineEnd::EndOfData : LineEnd::EndMark};
    }
    if (c == '\n') {
      text[i] = '\0';
      AtEnd = false;
      return {i, LineEnd::LineFeed};
    }
    if (c != '\r') text[i++] = static_cast<char>(c);
  }
}

std::span<const LineScanForm> LineScanForms() {
  // The fastest that runs first.
#if defined(__x86_64__)
  static const LineScanForm all[] = {
      {"avx2", avx2::FirstStop, vec::HasAvx2()},
      {"sse2", sse2::FirstStop, true},
      {"portable", portable::FirstStop, true},
  };
#else
  static const LineScanForm all[] = {{"portable", portable::FirstStop, true}};
#endif
  return all;
}

std::span<const char> TakeBufferedLine(FileHandle handle, std::size_t capacity) {
  BufferRecord* r = RecordOf(handle);
  if (r == nullptr || r->count <= 0 || r->mode != BufferRecord::Mode::Reading) return {};
  auto start = r->position;
  // The line must end, LF or CR LF, within the buffer and within the capacity: its LF no
  // further than capacity bytes on, and a CR or Ctrl-Z ahead of the end leaves it to ReadLine.
  const unsigned char* limit = start + std::min(static_cast<std::size_t>(r->count), capacity + 1);
  const unsigned char* stop = FirstStop(start, limit);
  if (stop == limit) return {};
  const unsigned char* lineFeed = stop;
  if (*stop == '\r' && stop + 1 != limit) ++lineFeed;
  if (*lineFeed != '\n') return {};
  auto length = static_cast<std::size_t>(stop - start);
  if (length >= capacity) return {};
  ResultCode = 0;
  AtEnd = false;
  std::size_t taken = static_cast<std::size_t>(lineFeed + 1 - start);
  r->position += taken;
  r->count -= static_cast<std::int32_t>(taken);
  return {reinterpret_cast<const char*>(start), length};
}

namespace {

// WrBin but for its common case.
[[gnu::noinline]] void WriteSlowly(FileHandle handle, BufferRecord* r, const void* data,
                                   std::size_t n) {
  if (r == nullptr) {
    if (!WriteAll(handle, data, n)) ReportWrBin(CodeWriteFailed);
    return;
  }
  if (r->failed || r->atEnd) {
    ReportWrBin(CodeBufferRefused);
    return;
  }
  if (!r->writable || r->mode == BufferRecord::Mode::Reading) {
    r->failed = true;
    ReportWrBin(CodeNotOpenForWriting);
    return;
  }
  if (r->mode == BufferRecord::Mode::Neutral) {
    r->position = r->buffer;
    r->count = r->size;
  }
  r->mode = BufferRecord::Mode::Writing;
  auto source = static_cast<const unsigned char*>(data);
  while (n > 0) {
    std::size_t k = n < static_cast<std::size_t>(r->count) ? n : static_cast<std::size_t>(r->count);
    std::memcpy(r->position, source, k);
    r->position += k;
    source += k;
    n -= k;
    r->count -= static_cast<std::int32_t>(k);
    if (r->count == 0) {
      BreakHold hold;  // the write and the emptied buffer go together
      if (!WriteAll(handle, r->buffer, r->size)) {
        r->failed = true;
        ReportWrBin(CodeWriteFailed);
        return;
      }
      r->position = r->buffer;
      r->count = r->size;
    }
  }
}

// The record of a buffer being filled with room for more than n bytes, or nullptr.
[[gnu::always_inline]] inline BufferRecord* RoomFor(FileHandle handle, std::size_t n) {
  BufferRecord* r = RecordOf(handle);
  if (r != nullptr && r->mode == BufferRecord::Mode::Writing && !r->failed && !r->atEnd &&
      r->count > 0 && static_cast<std::size_t>(r->count) > n)
    return r;
  return nullptr;
}

// The bytes are in the buffer before the position moves past them, since a break writes the
// buffer out up to the position.
[[gnu::always_inline]] inline void Advance(BufferRecord* r, std::size_t n) {
  std::atomic_signal_fence(std::memory_order_release);
  r->position += n;
  r->count -= static_cast<std::int32_t>(n);
}

}  // namespace

void WrBin(FileHandle handle, const void* data, std::size_t n) {
  ResultCode = 0;
  if (n == 0) return;
  // A buffer being filled, with room for all of it and more: the bytes only join it, and this
  // path needs no stack frame.
  if (BufferRecord* r = RoomFor(handle, n)) {
    std::memcpy(r->position, data, n);
    Advance(r, n);
    return;
  }
  WriteSlowly(handle, RecordOf(handle), data, n);
}

void WriteLine(FileHandle handle, const void* data, std::size_t n) {
  if (BufferRecord* r = RoomFor(handle, n + 2)) {
    ResultCode = 0;
    std::memcpy(r->position, data, n);
    std::memcpy(r->position + n, "\r\n", 2);
    Advance(r, n + 2);
    return;
  }
  WrBin(handle, data, n);
  WriteLineEnd(handle);
}

void WriteText(FileHandle handle, ConstCharArray text) {
  WrBin(handle, text.data(), TextLength(text));
}

void WriteLineEnd(FileHandle handle) { WrBin(handle, "\r\n", 2); }

void Flush(FileHandle handle) {
  ResultCode = 0;
  BufferRecord* r = RecordOf(handle);
  if (r == nullptr || r->failed || r->atEnd) return;
  BreakHold hold;  // the write and the emptied buffer go together
  if (r->mode == BufferRecord::Mode::Writing) {
    std::size_t pending = r->size - static_cast<std::size_t>(r->count);
    if (pending > 0 && !WriteAll(handle, r->buffer, pending)) {
      r->failed = true;
      ReportIOError(FlushOperation);
      return;
    }
  } else if (!r->device && r->mode == BufferRecord::Mode::Reading) {
    // Bytes read ahead into the buffer but not delivered count as unread. A neutral record
    // holds none.
    std::int64_t position;
    // A failed position is marked like a failed write, so that the flush at the end of the
    // process does not report it a second time.
    if (Failed(os::Seek(handle, 0, os::Origin::Current, position))) {
      r->failed = true;
      ReportIOError(GetPosOperation);
      return;
    }
    if (Failed(os::Seek(handle, position - r->count, os::Origin::Start, position))) {
      r->failed = true;
      ReportIOError(SeekOperation);
      return;
    }
  }
  r->mode = BufferRecord::Mode::Neutral;
  r->count = 0;
}

void Close(FileHandle handle) {
  ResultCode = 0;
  if (FileInfo* f = Find(handle)) {
    if (f->buffered) {
      Flush(handle);
      f->buffered = false;
    }
    f->used = false;
  }
  if (Failed(os::Close(handle))) ReportIOError(CloseOperation);
}

void FlushAllFiles() {
  for (FileInfo& f : files)
    if (f.used && f.buffered) Flush(f.record.handle);
}

}  // namespace bk
