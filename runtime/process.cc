#include "process.h"

#include <string>

#include "heap.h"
#include "os.h"

namespace bk {

std::uint16_t ExitCode = 0;
volatile bool Terminating = false;

namespace {

void (*exitProcedures[MaxExitProcedures])() = {};
int exitProcedureCount = 0;

std::string commandLineArea(3, '\0');

volatile int breakHolds = 0;
volatile bool breakPending = false;

void OnBreak() {
  if (breakHolds > 0 && !Terminating) {
    breakPending = true;
    return;
  }
  BreakHandler();
}

void AppendArgument(std::string& tail, const char* argument) {
  std::string word(argument);
  if (word.empty() || word.find(' ') != std::string::npos) word = '"' + word + '"';
  if (!tail.empty()) tail += ' ';
  tail += word;
}

}  // namespace

void BuildCommandLineArea(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) AppendArgument(tail, argv[i]);
  commandLineArea = std::string(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  commandLineArea += '\0';
  commandLineArea += tail;
  commandLineArea += '\0';
  commandLineArea += '\0';
}

const char* CommandLineArea() { return commandLineArea.data(); }

void StartProcess(int argc, char** argv) {
  os::PrepareProcess();
  BuildCommandLineArea(argc, argv);
  SetUpHeap();
}

void InstallBreakHandler() { os::InstallBreakHandler(OnBreak); }

void AddExitProcedure(void (*procedure)()) {
  if (exitProcedureCount < MaxExitProcedures) exitProcedures[exitProcedureCount++] = procedure;
}

void Halt() { EndProcess(ExitCode & 0xFF); }

void EndProcess(std::uint16_t number) {
  ExitCode = number;
  if (Terminating) os::ExitNow(number);
  Terminating = true;
  for (int i = 0; i < exitProcedureCount; ++i) exitProcedures[i]();
  os::ExitNow(ExitCode);
}

void BreakHandler() {
  os::WriteStandard(os::StandardError, "^C", 2);
  EndProcess(BreakExitCode);
}

BreakHold::BreakHold() { breakHolds = breakHolds + 1; }

BreakHold::~BreakHold() {
  breakHolds = breakHolds - 1;
  if (breakHolds == 0 && breakPending) {
    breakPending = false;
    BreakHandler();
  }
}

}  // namespace bk
