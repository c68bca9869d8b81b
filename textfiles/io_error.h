// Reporting of failed file operations.
#pragma once

#include <cstdint>
#include <string_view>

#include "text.h"

namespace bk {

// Operation numbers: the exit code of a failed operation is 160 plus its number.
enum IoOperation : std::uint16_t {
  CloseOperation = 0,
  OpenReadOperation = 3,
  CreateOperation = 5,
  WrBinOperation = 6,
  RdBinOperation = 7,
  FlushOperation = 8,
  GetPosOperation = 9,
  SeekOperation = 10,
  EraseOperation = 14,
  RenameOperation = 15,
};
// Each operation that can fail, with the label its report begins with and whether the report
// names a file (a report made on a handle has none). Reports, and every check of the
// documents, read this table.
struct IoOperationName {
  IoOperation operation;
  std::string_view label;
  bool named;
};
inline constexpr IoOperationName IoOperationNames[] = {
    {CloseOperation, "Close : ", false},   {OpenReadOperation, "OpenRead : ", true},
    {CreateOperation, "Create : ", true},  {WrBinOperation, "WrBin : ", false},
    {RdBinOperation, "RdBin : ", false},   {FlushOperation, "Flush : ", false},
    {GetPosOperation, "GetPos : ", false}, {SeekOperation, "Seek : ", false},
    {EraseOperation, "Erase : ", true},    {RenameOperation, "Rename : ", true},
};
// The state of the last file operation, kept by the text-file layer: with StopOnError a
// report ends the process; without it, it leaves its code in ResultCode.
extern bool StopOnError;
extern std::uint16_t ResultCode;
extern std::uint16_t LastSystemError;

inline constexpr std::size_t MessageSize = 120;
inline constexpr std::uint16_t IoErrorBase = 160;

// Builds "label name. Dos Error Code n", with the operation's label from IoOperationNames, and
// ends the process through FatalMessageProc with 160 + number. A code of 0 stands for
// LastSystemError. Returns only without StopOnError. Operations on a handle name no file.
void ReportIOError(IoOperation operation, std::uint16_t code, ConstCharArray name);
void ReportIOError(IoOperation operation, std::uint16_t code = 0);

}  // namespace bk
