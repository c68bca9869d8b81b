// The frame of the process: start-up, the exit code, the exit procedures and every end.
#pragma once

#include <cstdint>

namespace bk {

inline constexpr int MaxExitProcedures = 4;
inline constexpr std::uint16_t BreakExitCode = 3;
// What an interrupted run writes on standard error.
inline constexpr char BreakEcho[] = "^C";

extern std::uint16_t ExitCode;
extern volatile bool Terminating;

// The start of the process, before any module is initialised: standard handles, signals that
// must not kill the process, the program's own module, the command-line area and the heap.
void StartProcess(int argc, char** argv);
// The Ctrl-C and Ctrl-Break handler, installed once the command line is split.
void InstallBreakHandler();

// The command-line area: program name, zero, argument tail, zero, zero. The tail joins the
// arguments with one space; an argument that is empty or holds a space is put in quotes.
const char* CommandLineArea();
void BuildCommandLineArea(int argc, char** argv);

void AddExitProcedure(void (*procedure)());

[[noreturn]] void Halt();
[[noreturn]] void EndProcess(std::uint16_t number);
[[noreturn]] void BreakHandler();
// Called as a fatal error begins to be reported: from then on a break does not end the process
// with its own code. It is ignored while the report is written, and cuts the end short with the
// error's number after that.
void BeginFatalEnd(std::uint16_t number);

// Holds a Ctrl-C back while the file layer writes out a buffer and records that it did, so
// that a break can never write the same bytes twice. Breaks while terminating are not held.
class BreakHold {
 public:
  BreakHold();
  ~BreakHold();
  BreakHold(const BreakHold&) = delete;
  BreakHold& operator=(const BreakHold&) = delete;
};

}  // namespace bk
