#include "main_body.h"

#include <array>

#include "address_book.h"
#include "address_record.h"
#include "command_line.h"
#include "console.h"
#include "DataStructures.h"
#include "fatal.h"
#include "heap.h"
#include "process.h"
#include "text_file.h"

namespace bk {

std::uint16_t SortField = AliasField;

namespace {

std::array<char, ArgumentWordSize> ArgumentBuffer;

}  // namespace

void PrintLine(ConstCharArray text) {
  WriteConsoleText(text);
  WriteConsoleLineEnd();
}

void ChooseSortField() {
  if (ArgumentCount() == 0) {
    SortField = AliasField;
    return;
  }
  ArgumentWord(ArgumentBuffer, 1);
  UpperCase(ArgumentBuffer);
  if (CompareText(ArgumentBuffer, Text("EMAIL")) == 0) {
    SortField = EmailField;
  } else if (CompareText(ArgumentBuffer, Text("ALIAS")) == 0) {
    SortField = AliasField;
  } else if (CompareText(ArgumentBuffer, Text("NAME")) == 0) {
    SortField = NameField;
  } else {
    PrintLine(Text("Usage : BKSORT [alias|email|name]"));
    Halt();
  }
}

void SortBook() {
  PrintLine(Text("sorting..."));
  Records.Sort(KeyLess);
  PrintLine(Text("done"));
  WriteConsoleLineEnd();
}

void MainBody() {
  WriteConsoleLineEnd();
  PrintLine(Text("Vellum Addressbook Sorter"));
  ChooseSortField();
  LoadBook(Text(AddressBookName));
  SortBook();
  WriteBook(Text(AddressBookName));
  SortField = EmailField;
  LoadBook(Text(BookListName));
  SortBook();
  WriteBook(Text(BookListName));
}

void RunProgram(int argc, char** argv) {
  StartProcess(argc, argv);
  SplitCommandLine();
  InstallBreakHandler();
  InitFatalErrors();
  InitTextFiles();
  InitHeapReporting();
  ConsoleStart();
  InitDataStructures();
  MainBody();
  EndProcess(ExitCode & 0xFF);
}

}  // namespace bk
