// The command line cut into words once at start-up. Word 0 is the program name.
#pragma once

#include <cstdint>

#include "text.h"

namespace bk {

inline constexpr std::size_t WordStoreSize = 192;
inline constexpr std::size_t MaxWords = 32;
inline constexpr std::size_t ArgumentWordSize = 128;
// Word 0 is never used; capping it keeps a long program path from crowding out the arguments.
inline constexpr std::size_t MaxProgramNameStored = 64;

void SplitCommandLine();
std::uint16_t ArgumentCount();
void ArgumentWord(CharArray destination, std::uint16_t n);

namespace detail {
// Splits a given command-line area anew, whether or not a split was done before.
void SplitArea(const char* area);
}  // namespace detail

}  // namespace bk
