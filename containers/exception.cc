#include "DataStructures.h"
#include "console.h"
#include "process.h"

namespace bk {
namespace {

ModuleException TheModuleException;

}  // namespace

Exception* LibraryException = nullptr;

bool Exception::Raise(std::uint16_t raised) {
  code = raised;
  if (handler != nullptr && handler->Handle(raised)) return true;
  return Report();
}

// A library fault means work left undone (for the sorter: a file too long to sort), so the
// process ends with the fault's code rather than with the code of a normal end.
bool Exception::Report() {
  WriteConsoleText(Text(ExceptionStart));
  WriteConsoleNumber(code, ExceptionCodeWidth);
  WriteConsoleText(Text(ExceptionEnd));
  WriteConsoleLineEnd();
  EndProcess(code);
}

bool ModuleException::Report() {
  WriteConsoleText(Text(ExceptionStart));
  WriteConsoleNumber(code, ExceptionCodeWidth);
  WriteConsoleText(Text(ModuleExceptionEnd));
  WriteConsoleLineEnd();
  EndProcess(code);
}

void InitDataStructures() {
  TheModuleException = ModuleException();
  LibraryException = &TheModuleException;
}

}  // namespace bk
