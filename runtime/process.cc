#include "process.h"

#include "heap.h"
#include "os.h"

namespace bk {

std::uint16_t ExitCode = 0;
volatile bool Terminating = false;

namespace {

void (*exitProcedures[MaxExitProcedures])() = {};
int exitProcedureCount = 0;

// A fixed area: nothing may be allocated before the heap is set up. The splitter keeps at
// most 192 bytes of at most 32 words, which the first few hundred bytes of the tail always
// hold; the rest of a longer tail is cut.
constexpr std::size_t CommandLineAreaSize = 4096;
constexpr std::size_t ProgramNameLimit = 255;
char commandLineArea[CommandLineAreaSize] = {};  // empty name, empty tail

volatile int breakHolds = 0;
volatile bool breakPending = false;
volatile std::uint16_t fatalNumber = 0;

void OnBreak() {
  if (fatalNumber != 0) {
    if (Terminating) os::ExitNow(fatalNumber);
    return;
  }
  if (breakHolds > 0 && !Terminating) {
    breakPending = true;
    return;
  }
  BreakHandler();
}

// Fills the area up to a limit; bytes beyond it are dropped.
class AreaWriter {
 public:
  void Put(char c, std::size_t limit) {
    if (used_ < limit) commandLineArea[used_++] = c;
  }
  void Put(const char* text, std::size_t limit) {
    for (; *text != '\0'; ++text) Put(*text, limit);
  }
  void End() { commandLineArea[used_++] = '\0'; }

 private:
  std::size_t used_ = 0;
};

bool HasSpace(const char* text) {
  for (; *text != '\0'; ++text)
    if (*text == ' ') return true;
  return false;
}

}  // namespace

void BuildCommandLineArea(int argc, char** argv) {
  // The tail leaves room for its own zero byte and the final one.
  constexpr std::size_t tailLimit = CommandLineAreaSize - 2;
  AreaWriter area;
  if (argc > 0 && argv[0] != nullptr) area.Put(argv[0], ProgramNameLimit);
  area.End();
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    bool quoted = *argument == '\0' || HasSpace(argument);
    if (i > 1) area.Put(' ', tailLimit);
    if (quoted) area.Put('"', tailLimit);
    area.Put(argument, tailLimit);
    if (quoted) area.Put('"', tailLimit);
  }
  area.End();
  area.End();
}

const char* CommandLineArea() { return commandLineArea; }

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
  os::WriteStandard(os::StandardError, BreakEcho, sizeof BreakEcho - 1);
  EndProcess(BreakExitCode);
}

void BeginFatalEnd(std::uint16_t number) { fatalNumber = number; }

BreakHold::BreakHold() { breakHolds = breakHolds + 1; }

BreakHold::~BreakHold() {
  breakHolds = breakHolds - 1;
  if (breakHolds == 0 && breakPending) {
    breakPending = false;
    BreakHandler();
  }
}

}  // namespace bk
