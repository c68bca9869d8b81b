#include "fatal.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "os.h"
#include "process.h"
#include "text.h"

namespace bk {

FatalMessageHandler FatalMessageProc = RuntimeErrorWithMessage;

namespace {

constexpr std::size_t ReportBufferSize = 92;
constexpr std::size_t ProgramNameCapacity = 64;

char* PutHex4(char* out, std::uint32_t value) {
  ZeroPaddedNumber(value & 0xFFFF, 16, CharArray(out, 4));
  return out + 4;
}

// Linux has no code segments: the selector field carries the high 16 bits of the offset in
// the program file, the offset field its low 16 bits, so that `addr2line -e bksort
// 0xSSSSOOOO` names the detecting line.
// True when the system took every byte.
bool WriteReport(int file, std::uint16_t number, Location where) {
  std::array<char, ReportBufferSize> report;
  std::uintptr_t offset = os::ProgramOffset(where.address) - 1;
  char* out = PutHex4(report.data(), (offset >> 16) & 0xFFFF);
  *out++ = '/';
  out = PutHex4(out, 0);
  *out++ = ':';
  out = PutHex4(out, offset & 0xFFFF);
  *out++ = ' ';
  out = PutHex4(out, number);
  *out++ = '\r';
  *out++ = '\n';
  // Without the file name its line is empty: the line end below follows the first line.
  char name[ProgramNameCapacity];
  if (os::ProgramFileName(name, sizeof name)) {
    std::size_t length = std::strlen(name);
    std::memcpy(out, name, length);
    out += length;
  }
  auto writeAll = [file](const char* bytes, std::size_t count) {
    std::size_t written;
    return os::Write(file, bytes, count, written) == 0 && written == count;
  };
  return writeAll(report.data(), static_cast<std::size_t>(out - report.data())) &&
         writeAll("\r\n\x1A", 3);
}

// The report is a new file of its own: an old report, or a link planted under its name, is
// removed first, and the creation refuses a name that appears meanwhile. A report that was
// not written whole is removed again.
bool CreateReport(std::uint16_t number, Location where) {
  os::Delete(ReportFileName);
  int file;
  if (os::CreateFile(ReportFileName, false, file) != 0) return false;
  bool written = WriteReport(file, number, where);
  if (os::Close(file) == 0 && written) return true;
  os::Delete(ReportFileName);
  return false;
}

}  // namespace

Location CurrentLocation() { return Location{__builtin_return_address(0)}; }

void InitFatalErrors() { FatalMessageProc = RuntimeErrorWithMessage; }

void RuntimeError(std::uint16_t number, Location where) {
  if (Terminating) os::ExitNow(number);
  BeginFatalEnd(number);
  if (CreateReport(number, where)) {
    os::WriteStandard(os::StandardError, ReportCreatedLine, sizeof ReportCreatedLine - 1);
  } else {
    os::WriteStandard(os::StandardError, ReportNotCreatedLine, sizeof ReportNotCreatedLine - 1);
  }
  EndProcess(number);
}

void RuntimeErrorWithMessage(std::span<const char> message, std::uint16_t number, Location where) {
  BeginFatalEnd(number);
  std::size_t length = std::min(TextLength(message), MaxMessageShown);
  os::WriteStandard(os::StandardOutput, message.data(), length);
  os::WriteStandard(os::StandardOutput, "\r\n", 2);
  RuntimeError(number, where);
}

}  // namespace bk
