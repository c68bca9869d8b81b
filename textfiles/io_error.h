// Reporting of failed file operations.
#pragma once

#include <cstdint>

#include "text.h"
#include "text_file.h"

namespace bk {

inline constexpr std::size_t MessageSize = 120;
inline constexpr std::uint16_t IoErrorBase = 160;

// Builds "label name. Dos Error Code n", with the operation's label from IoOperationNames, and
// ends the process through FatalMessageProc with 160 + number. A code of 0 stands for
// LastSystemError. Returns only without StopOnError. Operations on a handle name no file.
void ReportIOError(IoOperation operation, std::uint16_t code, ConstCharArray name);
void ReportIOError(IoOperation operation, std::uint16_t code = 0);

}  // namespace bk
