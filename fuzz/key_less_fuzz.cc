// KeyLess, which compares two lines in place, and every form of it this processor runs,
// against the literal definition: field SortField of both lines extracted into 1024-byte keys,
// both upper-cased, then CompareText gives -1.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_kit.h"
#include "key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Byte 0: the field; bytes 1 and 2: where the first line ends; the rest, the two lines.
  bk::SortField = data[0] % 3;
  std::string lines(reinterpret_cast<const char*>(data) + 3, size - 3);
  std::size_t split =
      std::min<std::size_t>(static_cast<std::size_t>(data[1]) << 8 | data[2], lines.size());

  alignas(bk::AddressRecord) unsigned char storage[2][sizeof(bk::AddressRecord)];
  bk::AddressRecord* first = bk::InitRecord(storage[0]);
  bk::AddressRecord* second = bk::InitRecord(storage[1]);
  bk::SetText(*first, lines.data(), split);
  bk::SetText(*second, lines.data() + split, lines.size() - split);
  bool ab = fuzzkit::LiteralKeyLess(*first, *second, bk::SortField);
  bool ba = fuzzkit::LiteralKeyLess(*second, *first, bk::SortField);
  if (bk::KeyLess(first, second) != ab || bk::KeyLess(second, first) != ba)
    fuzzkit::Finding("KeyLess differs from the literal comparison");
  for (const bk::KeyLessForm& form : bk::KeyLessForms()) {
    if (!form.runs) continue;
    if (form.less(first, second) != ab || form.less(second, first) != ba) {
      std::fprintf(stderr, "the %s form:\n", form.name);
      fuzzkit::Finding("a form of KeyLess differs from the literal comparison");
    }
  }
  if (ab && ba) fuzzkit::Finding("each key orders before the other");
  first->Done();
  second->Done();
  return 0;
}
