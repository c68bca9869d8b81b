// KeyLess compares the two lines in place; it must give exactly what the literal comparison
// gives: both keys extracted, both upper-cased, then CompareText == -1. Seeded random lines
// hold them to each other, with the inputs where a shortcut would go wrong made common:
// keys that agree for long stretches or differ only in letter case, fields of 1024 bytes and
// more, lines longer than the 32768 bytes the record's text is viewed as, zero bytes, runs of
// separators, and the bytes next to the letters in the code table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "address_record.h"
#include "main_body.h"
#include "text.h"

namespace bk {
namespace {

// The two records of one case, built the way the loader builds them.
struct RecordPair {
  AddressRecord first, second;
  RecordPair(const std::string& a, const std::string& b) {
    SetText(*InitRecord(&first), a.data(), a.size());
    SetText(*InitRecord(&second), b.data(), b.size());
  }
  ~RecordPair() {
    first.Done();
    second.Done();
  }
};

bool LiteralKeyLess(const AddressRecord& first, const AddressRecord& second, std::uint16_t field) {
  KeyBuffer a, b;
  ExtractKey(first, a, field);
  ExtractKey(second, b, field);
  UpperCase(a);
  UpperCase(b);
  return CompareText(a, b) == -1;
}

class LineMaker {
 public:
  explicit LineMaker(std::uint64_t seed) : random_(seed) {}

  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(random_() % n); }

  char Byte() {
    // Letters of both cases most of the time; then the bytes that border them ('@' '['
    // '`' '{'), digits and bytes from 0x80 up. Separators and zero bytes, which end a field,
    // are placed by Line and Variant, rarely enough to leave long fields.
    static const char borders[] = "@[`{_09AZaz\x7F\x01";
    switch (Below(16)) {
      case 0:
      case 15: return borders[Below(sizeof borders - 1)];
      case 1: return static_cast<char>(0x80 + Below(0x80));
      default: return static_cast<char>((Below(2) ? 'a' : 'A') + Below(26));
    }
  }

  std::string Field(std::size_t length) {
    std::string field;
    // Long fields repeat a random stretch: as good for the comparison, and much quicker.
    std::size_t stretch = length > 2048 ? 1500 : length;
    for (std::size_t i = 0; i < stretch; ++i) field += Byte();
    while (field.size() < length) field += field.substr(0, length - field.size());
    return field;
  }

  // Runs of separators and fields; the field lengths follow one of four shapes.
  std::string Line() {
    std::size_t shape = Below(4);
    if (shape == 3 && Below(2)) shape = Below(3);  // fewer of the longest lines
    std::string line;
    std::size_t fields = 1 + Below(5);
    for (std::size_t f = 0; f < fields; ++f) {
      if (f > 0 || Below(4) == 0) line.append(1 + Below(3), '\xDE');
      std::size_t length = 0;
      switch (shape) {
        case 0: length = Below(12); break;
        case 1: length = Below(200); break;
        case 2: length = 1000 + Below(60); break;  // around the 1024-byte key
        case 3: length = f == 0 ? 31700 + Below(1200) : Below(1500); break;  // past 32768
      }
      line += Field(length);
    }
    if (!line.empty() && Below(6) == 0) line[Below(line.size())] = '\0';
    return line;
  }

  // A line whose keys mostly agree with the original for a while.
  std::string Variant(std::string line) {
    if (line.empty()) return Line();
    std::size_t at = Below(line.size());
    switch (Below(9)) {
      case 0: return line;
      case 1:  // letter case changed here and there, '@' for '`', '[' for '{', 0xC1 for 0xE1 ...
        for (char& c : line)
          if (Below(3) == 0 && (c & 0x40) != 0) c ^= 0x20;
        return line;
      case 2: line[at] = Below(8) == 0 ? '\0' : Byte(); return line;
      case 3: return line.substr(0, at);
      case 4: return line.insert(at, Field(1 + Below(40)));
      case 5: return line.insert(at, std::string(1 + Below(2), '\xDE'));
      case 6: {  // a byte changed right around the key's 1024-byte limit
        std::size_t start = line.find('\xDE', at);
        start = start == std::string::npos ? 0 : start + 1;
        std::size_t near = start + 1016 + Below(16);
        if (near < line.size()) line[near] = Byte();
        return line;
      }
      case 7: {  // a byte changed just after the zero byte or separator that ends a key
        std::size_t stop = line.find_first_of(std::string("\0\xDE", 2), at);
        if (stop != std::string::npos && stop + 1 < line.size())
          line[std::min(line.size() - 1, stop + 1 + Below(7))] = Byte();
        return line;
      }
      default: return Line();
    }
  }

 private:
  std::mt19937_64 random_;
};

TEST(KeyLess, AgreesWithTheLiteralComparisonOnRandomLines) {
  const std::uint64_t seed = 0x6B65796C657373;  // fixed, so that a failure repeats
  LineMaker maker(seed);
  const std::uint16_t savedField = SortField;
  int failures = 0;
  for (int n = 0; n < 20000 && failures < 5; ++n) {
    std::string a = maker.Line();
    std::string b = maker.Variant(a);
    if (maker.Below(2)) std::swap(a, b);
    RecordPair records(a, b);
    for (std::uint16_t field = 0; field < 4; ++field) {
      SortField = field;
      bool expected = LiteralKeyLess(records.first, records.second, field);
      if (KeyLess(&records.first, &records.second) != expected) {
        ADD_FAILURE() << "case " << n << ", field " << field << ": lines of " << a.size() << " and "
                      << b.size() << " bytes, expected " << expected;
        ++failures;
      }
      EXPECT_FALSE(KeyLess(&records.first, &records.first));
    }
  }
  SortField = savedField;
}

}  // namespace
}  // namespace bk
