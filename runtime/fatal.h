// Fatal runtime errors: the message line, the report file ERRORINF.$$$, the line on
// standard error, and the end of the process with the error number.
#pragma once

#include <cstdint>
#include <span>

namespace bk {

// Where a fatal error was detected: the address just behind the detecting call.
struct Location {
  const void* address;
};

// The address just behind the call of this function in its caller.
[[gnu::noinline]] Location CurrentLocation();

using FatalMessageHandler = void (*)(std::span<const char> message, std::uint16_t number,
                                     Location where);
extern FatalMessageHandler FatalMessageProc;

inline constexpr char ReportFileName[] = "ERRORINF.$$$";
inline constexpr std::size_t MaxMessageShown = 80;
// The line on standard error that ends every fatal error.
inline constexpr char ReportCreatedLine[] = "Runtime Error - ERRORINF.$$$ Created\r\n";
inline constexpr char ReportNotCreatedLine[] = "Runtime Error - ERRORINF.$$$ Not Created\r\n";

// Module initialisation: process information, and FatalMessageProc set.
void InitFatalErrors();

[[noreturn]] void RuntimeError(std::uint16_t number, Location where);
[[noreturn]] void RuntimeErrorWithMessage(std::span<const char> message, std::uint16_t number,
                                          Location where);

}  // namespace bk
