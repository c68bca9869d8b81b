// The command-line splitter on any argument tail: words stay within the store, the table and
// the 128-byte argument array, and a plain tail of a few short words splits at its spaces.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "command_line.h"
#include "fuzz_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string tail(reinterpret_cast<const char*>(data), size);
  tail = tail.substr(0, tail.find('\0'));
  std::string area = std::string("bksort") + '\0' + tail + '\0' + '\0';
  bk::detail::SplitArea(area.data());

  if (bk::ArgumentCount() + 1 > bk::MaxWords) fuzzkit::Finding("more words than the table holds");
  std::vector<std::string> words;
  for (std::uint16_t n = 1; n <= bk::ArgumentCount() + 1; ++n) {
    char word[bk::ArgumentWordSize];
    bk::ArgumentWord(word, n);
    std::size_t length = bk::TextLength(word);
    if (n > bk::ArgumentCount() && length != 0) fuzzkit::Finding("a word beyond the count");
    if (n <= bk::ArgumentCount()) words.emplace_back(word, length);
  }

  // Without quotes, and small enough to fit, the words are the tail's space-separated runs.
  if (tail.find('"') == std::string::npos && tail.size() < bk::WordStoreSize / 2) {
    std::vector<std::string> expected;
    std::istringstream in(tail);
    std::string token;
    while (std::getline(in, token, ' '))
      if (!token.empty()) expected.push_back(token);
    if (expected.size() < bk::MaxWords - 1 && expected != words)
      fuzzkit::Finding("plain words split wrongly");
  }
  return 0;
}
