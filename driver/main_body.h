// The program's main body: the title, the sort field chosen from the argument, and the run
// over the two address books.
#pragma once

#include <cstdint>

#include "text.h"

namespace bk {

// A word that is not accepted: the usage line, and no run.
inline constexpr std::uint16_t UsageExitCode = 2;

// --help or --version whose answer could not be written: a script must not take a lost answer
// for the truth.
inline constexpr std::uint16_t AnswerNotWrittenExitCode = 1;

// Sets SortField from argument word 1, or prints the usage line and ends the process.
void ChooseSortField();
// Argument word 1 as --help, -h or --version: writes the answer, without the console start
// and the title, and ends the process; returns for any other word.
void AnswerQuestion();
void SortBook();
void MainBody();

// The whole program: start-up, module initialisations in order, the main body, the end.
[[noreturn]] void RunProgram(int argc, char** argv);

}  // namespace bk
