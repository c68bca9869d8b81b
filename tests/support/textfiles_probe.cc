// Test-only program: drives the file layer the way the tests need it from a process of its
// own, so that its system calls can be counted or made to fail and its end observed.
//
//   textfiles_probe read NAME buffered|unbuffered EXTRA   lines to AtEnd, then EXTRA more calls
//   textfiles_probe write NAME COUNT CHUNK [unbuffered]    COUNT bytes in WrBin calls of CHUNK
//   textfiles_probe openread NAME
//   textfiles_probe rename OLD NEW
//   textfiles_probe hold-two A B COUNT   COUNT bytes buffered in each of two new files, then
//                                        "w" on standard output, then both files closed; with
//                                        the break handler installed
#include <array>
#include <string>
#include <vector>

#include "console.h"
#include "fatal.h"
#include "file_names.h"
#include "process.h"
#include "text.h"
#include "text_file.h"

namespace {

constexpr std::size_t ProbeBufferSize = 10240;
constexpr std::size_t ProbeLineSize = 4096;
std::array<unsigned char, ProbeBufferSize> buffer, secondBuffer;

bk::ConstCharArray Name(const char* argument) {
  return {argument, std::char_traits<char>::length(argument)};
}

void ReadAll(const char* name, bool buffered, unsigned long extra) {
  bk::FileHandle file = bk::OpenRead(Name(name));
  if (buffered) bk::AssignBuffer(file, buffer);
  std::array<char, ProbeLineSize> line;
  do bk::ReadLine(file, line);
  while (!bk::AtEnd);
  for (unsigned long i = 0; i < extra; ++i) bk::ReadLine(file, line);
  bk::Close(file);
}

void WriteBytes(const char* name, std::size_t count, std::size_t chunk, bool buffered) {
  bk::FileHandle file = bk::Create(Name(name));
  if (buffered) bk::AssignBuffer(file, buffer);
  std::vector<char> data(chunk, 'x');
  while (count > 0) {
    std::size_t n = count < chunk ? count : chunk;
    bk::WrBin(file, data.data(), n);
    count -= n;
  }
  bk::Close(file);
}

// Leaves two files with bytes in their buffers around one write to standard output, where a
// test can break in: the end of the process must then write out both buffers.
void HoldTwo(const char* first, const char* second, std::size_t count) {
  bk::InstallBreakHandler();
  bk::FileHandle a = bk::Create(Name(first));
  bk::AssignBuffer(a, buffer);
  bk::FileHandle b = bk::Create(Name(second));
  bk::AssignBuffer(b, secondBuffer);
  std::vector<char> data(count, 'x');
  bk::WrBin(a, data.data(), count);
  bk::WrBin(b, data.data(), count);
  bk::WriteConsoleText(bk::Text("w"));
  bk::Close(a);
  bk::Close(b);
}

}  // namespace

int main(int argc, char** argv) {
  bk::StartProcess(argc, argv);
  bk::InitFatalErrors();
  bk::InitTextFiles();
  std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "read" && argc == 5) {
    ReadAll(argv[2], std::string(argv[3]) == "buffered", std::stoul(argv[4]));
  } else if (verb == "write" && (argc == 5 || argc == 6)) {
    WriteBytes(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), argc == 5);
  } else if (verb == "openread" && argc == 3) {
    bk::OpenRead(Name(argv[2]));
  } else if (verb == "hold-two" && argc == 5) {
    HoldTwo(argv[2], argv[3], std::stoul(argv[4]));
  } else if (verb == "rename" && argc == 4) {
    bk::Rename(Name(argv[2]), Name(argv[3]));
  } else {
    bk::EndProcess(2);
  }
  bk::EndProcess(0);
}
