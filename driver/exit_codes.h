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
#include "main_body.h"
#include "process.h"
#include "text_file.h"

namespace bk {

inline constexpr std::uint16_t CompleteExitCode = 0;

namespace exitcodes {

inline constexpr std::uint16_t Others[] = {CompleteExitCode, AnswerNotWrittenExitCode, UsageExitCode,
                                           NotImplemented,   BreakExitCode,            IndexOutOfRange,
                                           HeapSetUpError,   ReleaseRefusedError,      OutOfMemoryError};

// Every code once, in ascending order, padded with 0 up to `size`; returns the count.
constexpr std::size_t Gather(std::uint16_t* codes) {
  std::uint16_t all[std::size(Others) + std::size(IoOperationNames)] = {};
  std::size_t n = 0;
  for (std::uint16_t code : Others) all[n++] = code;
  for (const IoOperationName& entry : IoOperationNames) all[n++] = static_cast<std::uint16_t>(IoErrorBase + entry.operation);
  std::sort(all, all + n);
  std::size_t unique = static_cast<std::size_t>(std::unique(all, all + n) - all);
  if (codes != nullptr) std::copy(all, all + unique, codes);
  return unique;
}

}  // namespace exitcodes

// Every exit code once, ascending.
inline constexpr auto ExitCodes = [] {
  std::array<std::uint16_t, exitcodes::Gather(nullptr)> codes{};
  exitcodes::Gather(codes.data());
  return codes;
}();

}  // namespace bk
