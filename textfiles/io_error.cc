#include "io_error.h"

#include <array>

#include "console.h"
#include "fatal.h"
#include "text_file.h"

namespace bk {

void ReportIOError(std::uint16_t number, std::uint16_t code, ConstCharArray label,
                   ConstCharArray name) {
  if (code == 0) code = LastSystemError;
  if (!StopOnError) {
    ResultCode = code;
    return;
  }
  std::array<char, MessageSize> message;
  std::array<char, 20> digits;
  bool ok;
  NumberToText(code, 10, digits, ok);
  CopyText(message, label);
  AppendText(message, name);
  AppendText(message, Text(". Dos Error Code "));
  AppendText(message, digits);
  FatalMessageProc(message, static_cast<std::uint16_t>(IoErrorBase + number), CurrentLocation());
  ResultCode = code;
}

}  // namespace bk
