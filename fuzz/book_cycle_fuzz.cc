// The whole cycle of one book in one process on any file bytes: LoadBook, SortBook and
// WriteBook after the program's module initialisations. The backup must hold the input byte
// for byte, and the rewritten file the input's lines (as the reading rules cut them), each
// followed by CR LF, in an order ascending by key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DataStructures.h"
#include "address_book.h"
#include "address_record.h"
#include "book_cycle.h"
#include "console.h"
#include "fatal.h"
#include "fuzz_kit.h"
#include "heap.h"
#include "main_body.h"
#include "text_file.h"

namespace {

// The lines a complete read stores: CR bytes dropped, LF ends a line, empty lines skipped; a
// Ctrl-Z that begins a line ends the data, elsewhere it stays in the line, except as the last
// byte before the end (CR bytes aside), where it is an end mark.
std::vector<std::string> ReferenceLines(const std::string& file) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0;; ++i) {
    if (i == file.size()) {
      if (!line.empty()) lines.push_back(line);
      return lines;
    }
    char c = file[i];
    if (c == '\r') continue;
    if (c == '\n') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else if (c == '\x1A') {
      if (line.empty()) return lines;
      if (file.find_first_not_of('\r', i + 1) == std::string::npos) {
        lines.push_back(line);
        return lines;
      }
      line += c;
    } else {
      line += c;
    }
  }
}

std::vector<std::string> WrittenLines(const std::string& bytes) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t end = bytes.find("\r\n", at);
    if (end == std::string::npos) fuzzkit::Finding("the rewritten file does not end in CR LF");
    lines.push_back(bytes.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzkit::EnterScratchDirectory(argc, argv);
  // The progress lines would drown the fuzzer's own output.
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
  bk::InitFatalErrors();
  bk::InitTextFiles();
  bk::InitHeapReporting();
  bk::InitDataStructures();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string file(reinterpret_cast<const char*>(data), size);
  // More lines than Records holds end the process by design.
  if (std::count(file.begin(), file.end(), '\n') + 1 >= bk::MaxRecords) return 0;
  bk::SortField = static_cast<std::uint16_t>(size % 3);
  const std::uint16_t field = bk::SortField;
  fuzzkit::WriteFile("ADDR.DB", file);

  bk::LoadBook(bk::BookId::Address);
  bk::SortBook();
  bk::WriteBook(bk::BookId::Address);
  bk::ForgetBooks();  // the next input is another run's book

  if (fuzzkit::ReadFile("ADDR.BAK") != file) fuzzkit::Finding("the backup is not the input");
  std::vector<std::string> written = WrittenLines(fuzzkit::ReadFile("ADDR.DB"));
  std::vector<std::string> expected = ReferenceLines(file);
  std::vector<std::string> a = written, b = expected;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b) fuzzkit::Finding("the rewritten lines are not a permutation of the input's");

  alignas(bk::AddressRecord) unsigned char storage[2][sizeof(bk::AddressRecord)];
  for (std::size_t i = 1; i < written.size(); ++i) {
    bk::AddressRecord* previous = bk::InitRecord(storage[0]);
    bk::AddressRecord* next = bk::InitRecord(storage[1]);
    bk::SetText(*previous, written[i - 1].data(), written[i - 1].size());
    bk::SetText(*next, written[i].data(), written[i].size());
    bool descending = fuzzkit::LiteralKeyLess(*next, *previous, field);
    previous->Done();
    next->Done();
    if (descending) fuzzkit::Finding("the rewritten lines are not ascending by key");
  }
  return 0;
}
