// ExtractItem on any source, separator set, item number and destination size, against the
// literal definition: items are maximal runs of non-separator bytes of the source's text (the
// bytes before its first zero byte); the item is copied up to the destination's capacity and
// followed by a zero byte when room remains; nothing after that is touched.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_kit.h"
#include "text.h"

namespace {

std::string ReferenceItem(const std::string& text, const std::string& separators, std::size_t n) {
  std::vector<std::string> items;
  std::string current;
  for (char c : text) {
    if (separators.find(c) != std::string::npos) {
      if (!current.empty()) items.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) items.push_back(current);
  return n < items.size() ? items[n] : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Byte 0: the item number; byte 1: the destination's capacity; byte 2: how many of the
  // following bytes are separators; the rest is the source array, zero bytes and all.
  std::uint16_t n = data[0] % 16;
  std::size_t capacity = data[1] % 80;
  std::size_t count = std::min<std::size_t>(data[2] % 8, size - 3);
  std::string separators(reinterpret_cast<const char*>(data) + 3, count);
  separators = separators.substr(0, separators.find('\0'));  // a zero byte ends the set's text
  std::string source(reinterpret_cast<const char*>(data) + 3 + count, size - 3 - count);

  std::vector<char> destination(capacity + 8, '\x55');
  bk::ExtractItem(bk::CharArray(destination.data(), capacity),
                  bk::ConstCharArray(source.data(), source.size()),
                  bk::ConstCharArray(separators.data(), separators.size()), n);

  std::string item =
      ReferenceItem(source.substr(0, source.find('\0')), separators, n).substr(0, capacity);
  if (std::string(destination.data(), item.size()) != item)
    fuzzkit::Finding("the item differs from the definition");
  std::size_t untouched = item.size();
  if (item.size() < capacity) {
    if (destination[item.size()] != '\0')
      fuzzkit::Finding("the item has no zero byte though room remains");
    ++untouched;
  }
  for (std::size_t i = untouched; i < destination.size(); ++i)
    if (destination[i] != '\x55') fuzzkit::Finding("ExtractItem wrote past the item");
  return 0;
}
