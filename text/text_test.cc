#include "text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bk {
namespace {

using namespace std::string_literals;

// A source array of exactly the bytes given: a heap block of that size, so that the address
// sanitizer catches any read past its capacity.
std::vector<char> Array(const std::string& bytes) { return {bytes.begin(), bytes.end()}; }

// A destination array: the given bytes, then '#' up to its capacity, then guard bytes that
// must survive every operation.
class Destination {
 public:
  Destination(const std::string& bytes, std::size_t capacity)
      : capacity_(capacity), bytes_(capacity + Guard, '#') {
    bytes.copy(bytes_.data(), bytes.size());
  }
  CharArray span() { return {bytes_.data(), capacity_}; }
  std::string Content() const { return {bytes_.data(), capacity_}; }
  bool GuardIntact() const {
    return std::string(bytes_.data() + capacity_, Guard) == std::string(Guard, '#');
  }

 private:
  static constexpr std::size_t Guard = 8;
  std::size_t capacity_;
  std::vector<char> bytes_;
};

// Shows embedded zero bytes in failure messages.
std::string Shown(const std::string& bytes) {
  std::string shown;
  for (char c : bytes) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return shown;
}

// The whole destination as expected, and nothing written past its capacity.
void ExpectContent(const Destination& d, const std::string& expected) {
  EXPECT_EQ(Shown(d.Content()), Shown(expected));
  EXPECT_TRUE(d.GuardIntact()) << "written past the capacity";
}

TEST(TextLength, StopsAtTheFirstZeroOrTheCapacity) {
  struct Case {
    std::string array;
    std::size_t length;
  };
  const Case cases[] = {
      {"ab\0x"s, 2}, {"abcd", 4}, {"\0abc"s, 0}, {"a", 1}, {"\0"s, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.array));
    std::vector<char> a = Array(c.array);
    EXPECT_EQ(TextLength(a), c.length);
  }
}

TEST(TextLength, ArrayWithoutStorageIsEmpty) {
  // A span of no bytes, such as an absent name, has no storage to look at.
  EXPECT_EQ(TextLength(ConstCharArray()), 0u);
  Destination d("x", 2);
  CopyText(d.span(), ConstCharArray());
  ExpectContent(d, "\0#"s);
  EXPECT_EQ(CompareText(ConstCharArray(), d.span()), 0);
}

TEST(CopyText, TruncatesAtTheCapacityAndAddsAZeroOnlyWhenThereIsRoom) {
  struct Case {
    std::string source;
    std::size_t capacity;
    std::string result;  // the whole destination; '#' marks bytes left as they were
  };
  const Case cases[] = {
      {"hello\0"s, 3, "hel"},
      {"hello\0"s, 5, "hello"},
      {"hello\0"s, 6, "hello\0"s},
      {"hello\0"s, 8, "hello\0##"s},
      {"cd", 4, "cd\0#"s},  // a source that fills its array has no
                            // zero byte
      {"\0xyz"s, 3, "\0##"s},
      {"ab\0cd"s, 5, "ab\0##"s},  // bytes after the source's zero
                                  // are not copied
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.source) + " into " + std::to_string(c.capacity));
    std::vector<char> source = Array(c.source);
    Destination d("", c.capacity);
    CopyText(d.span(), source);
    ExpectContent(d, c.result);
  }
}

TEST(AppendText, FillsTheRoomLeftAndNeverWritesPastIt) {
  struct Case {
    std::string destination;
    std::size_t capacity;
    std::string source;
    std::string result;
  };
  const Case cases[] = {
      {"ab\0"s, 5, "cdef\0"s, "abcde"},    {"ab\0"s, 6, "cd\0"s, "abcd\0#"s},
      {"abcd", 4, "x\0"s, "abcd"},          // a full destination changes nothing
      {"ab\0"s, 10, "cd", "abcd\0#####"s},  // source without a zero byte: one is added
      {"ab\0"s, 4, "cd", "abcd"},           // last source byte and last room coincide
      {"ab\0"s, 4, "cd\0"s, "abcd"},        // the room runs out before the source's zero
      {"ab\0"s, 5, "cd\0"s, "abcd\0"s},    {"\0"s, 3, "\0"s, "\0##"s},
      {"a\0zz"s, 4, "b\0"s, "ab\0z"s},  // appends at the first zero byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.destination) + " + " + Shown(c.source));
    std::vector<char> source = Array(c.source);
    Destination d(c.destination, c.capacity);
    AppendText(d.span(), source);
    ExpectContent(d, c.result);
  }
}

TEST(UpperCase, ChangesOnlyAToZBeforeTheFirstZero) {
  struct Case {
    std::string array;
    std::string result;
  };
  const Case cases[] = {
      {"ab\0c"s, "AB\0c"s},
      {"`az{", "`AZ{"},  // the neighbours of a and z stay
      {"AZ@[_09", "AZ@[_09"},
      {"\xE4\x82\xE0\xFA", "\xE4\x82\xE0\xFA"},  // bytes from 0x80 up are not letters
      {"abc", "ABC"},                            // a full array is upper-cased to its end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.array));
    Destination d(c.array, c.array.size());
    UpperCase(d.span());
    ExpectContent(d, c.result);
  }
}

TEST(CompareText, OrdersByUnsignedBytesAndEndsWhateverTheCapacities) {
  struct Case {
    std::string a, b;
    int result;
  };
  const Case cases[] = {
      {"abc\0"s, "abd\0"s, -1}, {"abd\0"s, "abc\0"s, 1},
      {"ab\0"s, "abc\0"s, -1},  {"ABC\0"s, "abc\0"s, -1},  // no folding of case
      {"\x82\0"s, "z\0"s, 1},                              // unsigned: 0x82 is above z
      {"\0"s, "a\0"s, -1},      {"\0"s, "\0"s, 0},
      {"a\0x"s, "a\0y"s, 0},   // bytes after the zero do not count
      {"abc", "abc\0\0"s, 0},  // a full array equals the same text in a longer one
      {"abc\0\0"s, "abc", 0},   {"abc", "abcd\0"s, -1},
      {"abcd\0"s, "abc", 1},    {"abc", "abc", 0},  // equal capacities, neither has a zero byte
      {"abc", "abd", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.a) + " vs " + Shown(c.b));
    std::vector<char> a = Array(c.a), b = Array(c.b);
    EXPECT_EQ(CompareText(a, b), c.result);
  }
}

TEST(ExtractItem, ItemsAreRunsBetweenSeparators) {
  struct Case {
    std::string source;
    std::string separators;
    std::uint16_t n;
    std::size_t capacity;
    std::string result;
  };
  // \xDE is the field separator of the address books.
  const Case cases[] = {
      {"a\xDE\xDE"
       "c\0"s,
       "\xDE", 1, 4, "c\0##"s},
      {"\xDEx\0"s, "\xDE", 0, 4, "x\0##"s},
      {"a\xDE"
       "b\0"s,
       "\xDE", 2, 4, "\0###"s},
      {"\0"s, "\xDE", 0, 4, "\0###"s},
      {"a\xDE"
       "b\xDE\0"s,
       "\xDE", 2, 4, "\0###"s},
      {"a\xDE"
       "b\0"s,
       "\xDE", 65535, 4, "\0###"s},
      {"a, b\0"s, " ,", 1, 4, "b\0##"s},
      {"abcde\0"s, "\xDE", 0, 5, "abcde"},
      {"abcde\0"s, "\xDE", 0, 6, "abcde\0"s},
      {"x\xDE"
       "abcdefg\0"s,
       "\xDE", 1, 3, "abc"},
      {"ab\xDE"
       "cd",
       "\xDE", 1, 4, "cd\0#"s},  // a source without a zero byte
      {"a\xDE"
       "b\0"s,
       "", 0, 4,
       "a\xDE"
       "b\0"s},  // no separators: the text is one item
      {"a\xDE"
       "b\0\xDE"
       "c"s,
       "\xDE", 2, 4, "\0###"s},  // nothing after the zero byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.source) + " item " + std::to_string(c.n));
    std::vector<char> source = Array(c.source);
    std::vector<char> separators = Array(c.separators + '\0');
    Destination d("", c.capacity);
    ExtractItem(d.span(), source, separators, c.n);
    ExpectContent(d, c.result);
  }
}

TEST(ExtractItem, SeparatorSetHoldsEveryByteValue) {
  // Neighbouring bits must not leak: 0xFF is the last bit of the set, 0x01 the second.
  SeparatorSet set;
  set.Add(0xFF);
  set.Add(0x01);
  std::vector<char> source = Array(
      "a\xFE"
      "b\xFF"
      "c\x01"
      "d\x02\0"s);
  Destination d("", 8);
  ExtractItem(d.span(), source, set, 1);
  ExpectContent(d, "c\0######"s);
  ExtractItem(d.span(), source, set, 2);
  ExpectContent(d, "d\x02\0#####"s);
  ExtractItem(d.span(), source, set, 0);
  ExpectContent(d,
                "a\xFE"
                "b\0####"s);
}

TEST(NumberToText, DigitsInTheBaseWithinTheArray) {
  struct Case {
    std::uint32_t value;
    std::uint16_t base;
    std::size_t capacity;
    bool ok;
    std::string array;  // the whole array; '#' marks bytes left as they were
  };
  const Case cases[] = {
      {255, 16, 4, true, "FF\0#"s},
      {255, 20, 4, true, "FF\0#"s},  // a base above 16 counts as 16
      {5, 1, 4, true, "101\0"s},     // a base below 2 counts as 2
      {35, 0, 8, true, "100011\0#"s},
      {0, 10, 3, true, "0\0#"s},
      {0, 10, 1, true, "0"},
      {12345, 10, 5, true, "12345"},  // fills the array exactly: no zero byte
      {12345, 10, 3, false, "345"},
      {4294967295u, 10, 11, true, "4294967295\0"s},
      {4294967295u, 16, 9, true, "FFFFFFFF\0"s},
      {143, 12, 3, true, "BB\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " base " + std::to_string(c.base));
    std::vector<char> bytes(c.capacity + 4, '#');
    bool ok = !c.ok;
    NumberToText(c.value, c.base, std::span<char>(bytes.data(), c.capacity), ok);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(std::string(bytes.data(), c.capacity), c.array);
    EXPECT_EQ(std::string(bytes.data() + c.capacity, 4), "####") << "written past the array";
  }
}

// The fixed-width form of the report file: every byte of the array is a digit.
TEST(ZeroPaddedNumber, FillsTheArrayWithTheLowOrderDigits) {
  struct Case {
    std::uint32_t value;
    std::uint16_t base;
    std::size_t width;
    std::string digits;
  };
  const Case cases[] = {
      {0xA5, 16, 4, "00A5"}, {0x12345, 16, 4, "2345"}, {0, 16, 4, "0000"},
      {7, 10, 1, "7"},       {9, 2, 6, "001001"},
  };
  for (const Case& c : cases) {
    std::vector<char> bytes(c.width + 4, '#');
    ZeroPaddedNumber(c.value, c.base, std::span<char>(bytes.data(), c.width));
    EXPECT_EQ(std::string(bytes.data(), c.width), c.digits) << c.value;
    EXPECT_EQ(std::string(bytes.data() + c.width, 4), "####") << "written past the array";
  }
}

}  // namespace
}  // namespace bk
