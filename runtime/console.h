// Console output: every text, line end and piece of padding is one unbuffered write to
// standard output, whose result is deliberately ignored.
#pragma once

#include <cstdint>
#include <span>

#include "text.h"

namespace bk {

void WriteConsoleText(std::span<const char> text);
void WriteConsoleLineEnd();
// The text, then a line end.
void PrintLine(ConstCharArray text);
// Right-aligned in `width` columns when positive, left-aligned when negative.
void WriteConsoleNumber(std::uint16_t value, std::int16_t width);
// An answer that a script reads (the help, the version): every byte on standard output, or
// false after a line on standard error that says why not.
bool WriteConsoleAnswer(std::span<const char> text);
// Start-up: a space and a backspace, invisible on a terminal.
void ConsoleStart();

}  // namespace bk
