#include "testkit.h"

#include <cstdio>
#include <filesystem>
#include <optional>

namespace testkit {
namespace {

// Settled as the test program starts, so that a child forked to run the program finds it
// settled too: a copy made in a child that goes on to run the program would never be removed.
const std::string bksortPath = [] {
  std::optional<User> user = UnprivilegedUser();
  return user ? RunnableBy(BKSORT_PATH, *user) : std::string(BKSORT_PATH);
}();

}  // namespace

std::string BksortPath() { return bksortPath; }

std::string ReportedName(const std::string& path) {
  std::string name = std::filesystem::canonical(path).string();
  return name.size() < 64 ? name : "";
}

RunResult RunBksort(const ScratchDir& dir, const RunOptions& options) {
  std::vector<std::string> argv = options.wrapper;
  argv.push_back(BksortPath());
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  return RunProgram(dir, argv, options);
}

RunResult RunBksort(const ScratchDir& dir, std::vector<std::string> args) {
  RunOptions options;
  options.args = std::move(args);
  return RunBksort(dir, options);
}

std::string TitleLines() { return " \b\r\nVellum Addressbook Sorter\r\n"; }

std::string FullTranscript() {
  const std::string book =
      "\r\nfile opened\r\nreading...\r\naddressbook closed\r\n\r\n"
      "sorting...\r\ndone\r\n\r\n"
      "addressbook created\r\nwriting...\r\naddressbook closed\r\n";
  return TitleLines() + book + book;
}

std::string Visible(const std::string& bytes) {
  std::string shown;
  for (unsigned char c : bytes) {
    if (c == 0xDE) {
      shown += '|';
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n\n";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      shown += hex;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

}  // namespace testkit
