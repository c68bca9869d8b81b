/*
 * Sends a failed operation's code one of two ways: into ResultCode alone when StopOnError is off,
 * otherwise into a message that goes to FatalMessageProc with the exit code.
 */
#include "io_error.h"

#include <array>

#include "fatal.h"

namespace bk {

namespace {

ConstCharArray LabelOf(IoOperation operation) {
  for (const IoOperationName& entry : IoOperationNames)
    if (entry.operation == operation) return {entry.label.data(), entry.label.size()};
  return Text("");
}

}  // namespace

void ReportIOError(IoOperation operation, std::uint16_t code, ConstCharArray name) {
  if (code == 0) code = LastSystemError;
  if (!StopOnError) {
    ResultCode = code;
    return;
  }
  std::array<char, MessageSize> message;
  std::array<char, 20> digits;
  bool ok;
  NumberToText(code, 10, digits, ok);
  CopyText(message, LabelOf(operation));
  AppendText(message, name);
  AppendText(message, Text(". Dos Error Code "));
  AppendText(message, digits);
  // A rename of ADDR.DB failing with code 17 gives "Rename : ADDR.DB. Dos Error Code 17" and exit
  // code 160 + 15 = 175.
  FatalMessageProc(message, static_cast<std::uint16_t>(IoErrorBase + operation), CurrentLocation());
  ResultCode = code;
}

void ReportIOError(IoOperation operation, std::uint16_t code) {
  ReportIOError(operation, code, Text(""));
}

}  // namespace bk
