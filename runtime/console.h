// Console output: every text, line end and piece of padding is one unbuffered write to
// standard output, whose result is deliberately ignored.
#pragma once

#include <cstdint>
#include <span>

namespace bk {

void WriteConsoleText(std::span<const char> text);
void WriteConsoleLineEnd();
// Right-aligned in `width` columns when positive, left-aligned when negative.
void WriteConsoleNumber(std::uint16_t value, std::int16_t width);
// Digits of `value` in `base` (2 to 16), most significant first; `ok` is false when the
// array could not hold them all (it then holds the low-order digits that fitted).
void NumberToText(std::uint32_t value, std::uint16_t base, std::span<char> text, bool& ok);
// Start-up: a space and a backspace, invisible on a terminal.
void ConsoleStart();

// A text literal as a character array without its terminating zero.
template <std::size_t N>
constexpr std::span<const char> Text(const char (&literal)[N]) {
  return std::span<const char>(literal, N - 1);
}

}  // namespace bk
