/*
 * Sends text, numbers, padding and line ends to standard output, each by its own write call, so
 * output appears in call order. Failed writes are ignored except in WriteConsoleAnswer, which
 * reports the reason on standard error and returns false. Text lengths come from TextLength, so
 * bytes after the first zero byte are not written.
 */
#include "console.h"

#include <array>
#include <cstring>

#include "os.h"

namespace bk {
namespace {

constexpr std::size_t WorkSize = 80;
constexpr std::size_t MaxPadPiece = 78;

void WriteSpaces(std::size_t count) {
  std::array<char, WorkSize> spaces;
  spaces.fill(' ');
  while (count > 0) {
    // 79 spaces go out as 78 and then 1; a piece must never exceed the WorkSize bytes filled
    // above.
    std::size_t piece = count < MaxPadPiece ? count : MaxPadPiece;
    os::WriteStandard(os::StandardOutput, spaces.data(), piece);
    count -= piece;
  }
}

}  // namespace

void WriteConsoleText(std::span<const char> text) {
  std::size_t length = TextLength(text);
  if (length > 0) os::WriteStandard(os::StandardOutput, text.data(), length);
}

bool WriteConsoleAnswer(std::span<const char> text) {
  os::ErrorCode failed = os::WriteStandardWhole(os::StandardOutput, text.data(), TextLength(text));
  if (failed == 0) return true;
  const char* why = os::ErrorText(failed);
  for (const char* piece : {"bksort: write error: ", why, "\n"})
    os::WriteStandard(os::StandardError, piece, std::strlen(piece));
  return false;
}

void WriteConsoleLineEnd() { os::WriteStandard(os::StandardOutput, "\r\n", 2); }

void PrintLine(ConstCharArray text) {
  WriteConsoleText(text);
  WriteConsoleLineEnd();
}

void WriteConsoleNumber(std::uint16_t value, std::int16_t width) {
  std::array<char, WorkSize> digits;
  bool ok;
  NumberToText(value, 10, digits, ok);
  std::size_t n = TextLength(digits);
  // An int, because the negation of -32768 does not fit std::int16_t.
  int field = width < 0 ? -width : width;
  // Negative when the number is wider than the field: 65535 in width 4 gives -1, so it is written
  // whole, without padding.
  int pad = field - static_cast<int>(n);
  if (width > 0 && pad > 0) WriteSpaces(pad);
  os::WriteStandard(os::StandardOutput, digits.data(), n);
  if (width < 0 && pad > 0) WriteSpaces(pad);
}

void ConsoleStart() { os::WriteStandard(os::StandardOutput, " \b", 2); }

}  // namespace bk
