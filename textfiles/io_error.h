// Reporting of failed file operations.
#pragma once

#include <cstdint>

#include "text.h"

namespace bk {

inline constexpr std::size_t MessageSize = 120;
inline constexpr std::uint16_t IoErrorBase = 160;

// Builds "label name. Dos Error Code n" and ends the process through FatalMessageProc with
// 160 + number. A code of 0 stands for LastSystemError. Returns only without StopOnError.
void ReportIOError(std::uint16_t number, std::uint16_t code, ConstCharArray label,
                   ConstCharArray name);

}  // namespace bk
