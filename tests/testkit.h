// Runs the real bksort through the launcher in a scratch directory and captures everything it
// leaves behind: standard output, standard error, exit status and the files.
#pragma once

#include <string>
#include <vector>

#include "launcher.h"
#include "scratch.h"

namespace testkit {

// A build with AddressSanitizer, whose shadow memory alone exceeds any useful address-space limit.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool AddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool AddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool AddressSanitizer = false;
#endif

// The path of the built program, passed in by the build; when the tests run as root and the
// unprivileged user cannot reach it, the path of a copy that user can run.
std::string BksortPath();
// The program file name the report of a run of the program at `path` holds: the full path,
// links resolved, or nothing where that takes 64 characters or more, as the manual says.
std::string ReportedName(const std::string& path);
RunResult RunBksort(const ScratchDir& dir, const RunOptions& options = {});
RunResult RunBksort(const ScratchDir& dir, std::vector<std::string> args);

// Bytes of the complete 24-line transcript of a successful run, console start included.
std::string FullTranscript();
// The console start, the empty line and the title.
std::string TitleLines();

// Shows bytes legibly in failure messages: separators as '|', CR as \r and so on.
std::string Visible(const std::string& bytes);

}  // namespace testkit
