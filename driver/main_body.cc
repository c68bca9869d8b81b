/*
 * Runs one whole sort of the two address books, from the command line to the exit code. RunProgram
 * sets up the process, lets AnswerQuestion deal with a help or version request, and only then
 * starts the console and the data structures for MainBody. MainBody takes each book through load,
 * sort and write in turn. The choice of field reaches the comparison through the global SortField,
 * so it must be set before SortBook runs.
 */
#include "main_body.h"

#include <algorithm>
#include <array>

#include "DataStructures.h"
#include "address_book.h"
#include "book_cycle.h"
#include "command_line.h"
#include "console.h"
#include "fatal.h"
#include "heap.h"
#include "key.h"
#include "process.h"
#include "text_file.h"

namespace bk {

namespace {

std::array<char, ArgumentWordSize> ArgumentBuffer;

// Each written in one piece, with plain LF line ends, so that a script reads the version as
// it reads any other program's.
constexpr char HelpStart[] =
    "Usage: bksort [alias|email|name]\n"
    "       bksort -h | --help | --version\n"
    "\n"
    "Sorts the address books ADDR.DB and BOOKS.DB of the current directory in place\n"
    "and keeps each as it was under ADDR.BAK and BOOKS.BAK. Fields are separated by\n"
    "the byte 0xDE. ADDR.DB is sorted by the field the word names, in any letter case:\n"
    "  email    field 0\n"
    "  alias    field 1 (also without a word)\n"
    "  name     field 2\n"
    "BOOKS.DB is always sorted by its field 0.\n"
    "\n";
constexpr char HelpEnd[] =
    "\n"
    "Report bugs to the project's issue tracker.\n"
    "The manual: man bksort\n";
// The exit codes between, from their table.
constexpr auto HelpText = [] {
  // HelpStart gives up its closing zero byte and HelpEnd keeps its own, so the joined text holds a
  // single zero, at its very end.
  std::array<char, sizeof HelpStart - 1 + ExitStatusHelp.size() + sizeof HelpEnd> text{};
  char* at = std::copy(HelpStart, HelpStart + sizeof HelpStart - 1, text.data());
  at = std::copy(ExitStatusHelp.begin(), ExitStatusHelp.end(), at);
  std::copy(HelpEnd, HelpEnd + sizeof HelpEnd, at);
  return text;
}();
constexpr char VersionText[] = "bksort " BKSORT_VERSION "\n";

}  // namespace

void ChooseSortField() {
  if (ArgumentCount() == 0) {
    SortField = AliasField;
    return;
  }
  ArgumentWord(ArgumentBuffer, 1);
  // Folding the word first lets "Email" or "eMAIL" match; the names compared below must therefore
  // be in capitals.
  UpperCase(ArgumentBuffer);
  if (CompareText(ArgumentBuffer, Text("EMAIL")) == 0) {
    SortField = EmailField;
  } else if (CompareText(ArgumentBuffer, Text("ALIAS")) == 0) {
    SortField = AliasField;
  } else if (CompareText(ArgumentBuffer, Text("NAME")) == 0) {
    SortField = NameField;
  } else {
    PrintLine(Text(UsageLine));
    EndProcess(UsageExitCode);
  }
}

void AnswerQuestion() {
  if (ArgumentCount() == 0) return;
  // The word is compared as typed, so "--HELP" is no question here: it falls through to
  // ChooseSortField, which answers it with the usage line.
  ArgumentWord(ArgumentBuffer, 1);
  bool written;
  if (CompareText(ArgumentBuffer, Text("--help")) == 0 ||
      CompareText(ArgumentBuffer, Text("-h")) == 0) {
    written = WriteConsoleAnswer(HelpText);
  } else if (CompareText(ArgumentBuffer, Text("--version")) == 0) {
    written = WriteConsoleAnswer(Text(VersionText));
  } else {
    return;
  }
  EndProcess(written ? 0 : AnswerNotWrittenExitCode);
}

void SortBook() {
  PrintLine(Text("sorting..."));
  SortByKey(Records);
  PrintLine(Text("done"));
  WriteConsoleLineEnd();
}

void MainBody() {
  WriteConsoleLineEnd();
  PrintLine(Text("Vellum Addressbook Sorter"));
  ChooseSortField();
  LoadBook(BookId::Address);
  SortBook();
  WriteBook(BookId::Address);
  // Replaces the field chosen on the command line, which holds for the first book only. SortBook
  // works on the same Records both times, so the first book is written before the second is
  // loaded.
  SortField = EmailField;
  LoadBook(BookId::List);
  SortBook();
  WriteBook(BookId::List);
}

void RunProgram(int argc, char** argv) {
  StartProcess(argc, argv);
  SplitCommandLine();
  InstallBreakHandler();
  InitFatalErrors();
  InitTextFiles();
  InitHeapReporting();
  AnswerQuestion();
  ConsoleStart();
  InitDataStructures();
  MainBody();
  // Only the low eight bits are passed on: 0x102 would end as 2.
  EndProcess(ExitCode & 0xFF);
}

}  // namespace bk
