// Test-only program: starts like bksort's runtime and then takes one of the paths that end
// the process, chosen by its first argument, so that tests can watch them as a process.
//   message N TEXT   FatalMessageProc with TEXT (a '~' stands for a zero byte) and number N
//   error N          RuntimeError N without a message
//   out-of-memory    FarAllocate of 65530-byte blocks until memory runs out
//   exit-order       five exit procedures writing 1 to 5, then Halt
//   fatal-in-exit    exit procedures: writes 1, raises fatal error 170, writes 3
//   break-in-exit    exit procedures: writes 1, waits for a signal, writes 3
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "fatal.h"
#include "heap.h"
#include "process.h"

namespace {

template <char Digit>
void WriteDigit() {
  const char text[] = {Digit};
  bk::WriteConsoleText(text);
}

void RaiseLate() { bk::FatalMessageProc(bk::Text("late"), 170, bk::CurrentLocation()); }

void WaitForSignal() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  bk::StartProcess(argc, argv);
  bk::InstallBreakHandler();
  bk::InitFatalErrors();
  bk::InitHeapReporting();
  const std::string mode = argc > 1 ? argv[1] : "";
  const auto number = static_cast<std::uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0);
  if (mode == "message" && argc > 3) {
    std::vector<char> text(argv[3], argv[3] + std::strlen(argv[3]));
    for (char& c : text) c = c == '~' ? '\0' : c;
    bk::FatalMessageProc(text, number, bk::CurrentLocation());
  } else if (mode == "error") {
    bk::RuntimeError(number, bk::CurrentLocation());
  } else if (mode == "out-of-memory") {
    for (;;) {
      void* block;
      bk::FarAllocate(block, 65530);
    }
  } else if (mode == "exit-order") {
    for (auto procedure :
         {WriteDigit<'1'>, WriteDigit<'2'>, WriteDigit<'3'>, WriteDigit<'4'>, WriteDigit<'5'>})
      bk::AddExitProcedure(procedure);
    bk::Halt();
  } else if (mode == "fatal-in-exit" || mode == "break-in-exit") {
    bk::AddExitProcedure(WriteDigit<'1'>);
    bk::AddExitProcedure(mode == "fatal-in-exit" ? RaiseLate : WaitForSignal);
    bk::AddExitProcedure(WriteDigit<'3'>);
    bk::Halt();
  }
  return 99;
}
