// Every exit code the program can end with and the messages that go with it: the one table
// that --help prints and that the checks of the documents and the tests read. The codes and
// the texts are the layers' own constants, so a report and its row cannot drift apart.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "DataStructures.h"
#include "heap.h"
#include "io_error.h"
#include "process.h"

namespace bk {

// A word that is not accepted: the usage line, and no run.
inline constexpr std::uint16_t UsageExitCode = 2;
inline constexpr char UsageLine[] = "Usage : BKSORT [alias|email|name]";
// --help or --version whose answer could not be written: a script must not take a lost answer
// for the truth.
inline constexpr std::uint16_t AnswerNotWrittenExitCode = 1;

struct ExitStatus {
  std::uint16_t code;
  // What --help says of it, in a few words.
  std::string_view summary;
  // The lines the program prints with it, as printed (without the line end).
  std::array<std::string_view, 2> messages = {};
  // Whether the container library's exception of this code ends with it ("Exception: ").
  bool exception = false;
  // The failed file operation whose report ends with it, if any.
  std::optional<IoOperation> operation = {};
};

namespace exitcodes {

// The operation's entry in IoOperationNames (every operation has one).
constexpr const IoOperationName& Operation(IoOperation operation) {
  const IoOperationName* entry = std::begin(IoOperationNames);
  while (entry + 1 != std::end(IoOperationNames) && entry->operation != operation) ++entry;
  return *entry;
}
constexpr std::uint16_t CodeOf(IoOperation operation) {
  return static_cast<std::uint16_t>(IoErrorBase + operation);
}
constexpr ExitStatus FileError(IoOperation operation, std::string_view summary) {
  return {CodeOf(operation), summary, {}, false, operation};
}

}  // namespace exitcodes

// In ascending order of code.
inline constexpr ExitStatus ExitStatuses[] = {
    {0, "both books sorted, or this help shown"},
    {AnswerNotWrittenExitCode, "this help or the version not written"},
    {UsageExitCode, "a word not accepted", {UsageLine}, NotImplemented == UsageExitCode},
    {BreakExitCode, "interrupted", {BreakEcho}},
    {IndexOutOfRange, "a book of more than 16373 lines", {}, true},
    {HeapSetUpError, "no memory at start"},
    {ReleaseRefusedError, "memory not taken back"},
    {OutOfMemoryError, "out of memory", {OutOfMemoryMessage}},
    exitcodes::FileError(CloseOperation, "a book not closed"),
    exitcodes::FileError(OpenReadOperation, "a book not opened"),
    exitcodes::FileError(CreateOperation, "a new book not created"),
    exitcodes::FileError(WrBinOperation, "a write failed"),
    exitcodes::FileError(RdBinOperation, "a read failed"),
    exitcodes::FileError(FlushOperation, "a flush failed"),
    exitcodes::FileError(GetPosOperation, "a position not found"),
    exitcodes::FileError(SeekOperation, "a position not set"),
    exitcodes::FileError(EraseOperation, "the old backup not deleted"),
    exitcodes::FileError(RenameOperation, "a book, its backup or its new book not renamed"),
};
// The first code of a failure that writes the report file.
inline constexpr std::uint16_t FirstFatalCode = HeapSetUpError;

namespace exitcodes {

constexpr bool Valid() {
  for (std::size_t i = 1; i < std::size(ExitStatuses); ++i)
    if (ExitStatuses[i - 1].code >= ExitStatuses[i].code) return false;
  for (const IoOperationName& entry : IoOperationNames) {
    bool found = false;
    for (const ExitStatus& status : ExitStatuses)
      found = found || (status.operation && *status.operation == entry.operation);
    if (!found) return false;
  }
  return std::find_if(std::begin(ExitStatuses), std::end(ExitStatuses),
                      [](const ExitStatus& s) { return s.code == IndexOutOfRange; })
      ->exception;
}
static_assert(Valid(), "the codes ascend, and every file operation and exception has its row");

// --help's lines of exit codes: "  CODE summary", one a line, then which failures are reported.
// Writes the text into `out` where it is given; returns its length either way.
constexpr std::size_t HelpText(char* out) {
  std::size_t n = 0;
  auto put = [&](std::string_view text) {
    for (char c : text) {
      if (out != nullptr) out[n] = c;
      ++n;
    }
  };
  // The number, then spaces up to `width` columns.
  auto number = [&](std::uint16_t value, std::size_t width) {
    char digits[5] = {};
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value = static_cast<std::uint16_t>(value / 10);
    } while (value != 0);
    for (std::size_t i = count; i > 0; --i) put(std::string_view(&digits[i - 1], 1));
    for (std::size_t i = count; i < width; ++i) put(" ");
  };
  put("Exit status:\n");
  for (const ExitStatus& status : ExitStatuses) {
    put("  ");
    number(status.code, 5);
    put(status.summary);
    put("\n");
  }
  // Which failures write the report: none below FirstFatalCode, every one from it up.
  put("Codes ");
  std::size_t unreported = 0;
  for (const ExitStatus& status : ExitStatuses)
    unreported += status.code != 0 && status.code < FirstFatalCode;
  std::size_t listed = 0;
  for (const ExitStatus& status : ExitStatuses) {
    if (status.code == 0 || status.code >= FirstFatalCode) continue;
    if (listed > 0) put(listed + 1 == unreported ? " and " : ", ");
    number(status.code, 0);
    ++listed;
  }
  put(" are failures without a report;\ncodes from ");
  number(FirstFatalCode, 0);
  put(" up are failures reported in ERRORINF.$$$.\n");
  return n;
}

}  // namespace exitcodes

// The exit-status part of --help, from the table.
inline constexpr auto ExitStatusHelp = [] {
  std::array<char, exitcodes::HelpText(nullptr)> text{};
  exitcodes::HelpText(text.data());
  return text;
}();

// Every exit code once, ascending.
inline constexpr auto ExitCodes = [] {
  std::array<std::uint16_t, std::size(ExitStatuses)> codes{};
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = ExitStatuses[i].code;
  return codes;
}();

}  // namespace bk
