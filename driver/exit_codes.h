// Every exit code the program can end with, gathered from the layers that end it: the one list
// that the checks of the documents and the tests read.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "DataStructures.h"
#include "heap.h"
#include "io_error.h"
#include "process.h"
#include "text_file.h"

namespace bk {

inline constexpr std::uint16_t CompleteExitCode = 0;

inline constexpr auto ExitCodes = [] {
  constexpr std::uint16_t others[] = {CompleteExitCode, NotImplemented,      BreakExitCode,   IndexOutOfRange,
                                      HeapSetUpError,   ReleaseRefusedError, OutOfMemoryError};
  std::array<std::uint16_t, std::size(others) + std::size(IoOperationNames)> codes{};
  std::size_t n = 0;
  for (std::uint16_t code : others) codes[n++] = code;
  for (const IoOperationName& entry : IoOperationNames)
    codes[n++] = static_cast<std::uint16_t>(IoErrorBase + entry.operation);
  std::sort(codes.begin(), codes.end());
  return codes;
}();

}  // namespace bk
