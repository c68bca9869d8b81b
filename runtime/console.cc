#include "console.h"

#include <array>
#include <cstring>

#include "os.h"

namespace bk {
namespace {

constexpr std::size_t WorkSize = 80;
constexpr std::size_t MaxPadPiece = 78;
constexpr char Digits[] = "0123456789ABCDEF";

std::size_t LengthWithin(std::span<const char> text) {
  if (text.empty()) return 0;  // an empty span may have no storage at all
  const void* zero = std::memchr(text.data(), 0, text.size());
  return zero == nullptr ? text.size() : static_cast<const char*>(zero) - text.data();
}

void WriteSpaces(std::size_t count) {
  std::array<char, WorkSize> spaces;
  spaces.fill(' ');
  while (count > 0) {
    std::size_t piece = count < MaxPadPiece ? count : MaxPadPiece;
    os::WriteStandard(os::StandardOutput, spaces.data(), piece);
    count -= piece;
  }
}

}  // namespace

void WriteConsoleText(std::span<const char> text) {
  std::size_t length = LengthWithin(text);
  if (length > 0) os::WriteStandard(os::StandardOutput, text.data(), length);
}

void WriteConsoleLineEnd() { os::WriteStandard(os::StandardOutput, "\r\n", 2); }

void NumberToText(std::uint32_t value, std::uint16_t base, std::span<char> text, bool& ok) {
  ok = true;
  if (base < 2) base = 2;
  if (base > 16) base = 16;
  std::size_t n = 0;
  do {
    if (n == text.size()) {
      ok = false;
      break;
    }
    text[n++] = Digits[value % base];
    value /= base;
  } while (value != 0);
  if (n < text.size()) text[n] = '\0';
  for (std::size_t i = 0, j = n; i + 1 < j; ++i, --j) std::swap(text[i], text[j - 1]);
}

void WriteConsoleNumber(std::uint16_t value, std::int16_t width) {
  std::array<char, WorkSize> digits;
  bool ok;
  NumberToText(value, 10, digits, ok);
  std::size_t n = LengthWithin(digits);
  int field = width < 0 ? -width : width;
  int pad = field - static_cast<int>(n);
  if (width > 0 && pad > 0) WriteSpaces(pad);
  os::WriteStandard(os::StandardOutput, digits.data(), n);
  if (width < 0 && pad > 0) WriteSpaces(pad);
}

void ConsoleStart() { os::WriteStandard(os::StandardOutput, " \b", 2); }

}  // namespace bk
