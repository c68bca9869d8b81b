// KeyLess compares the two lines in place; it, and every form of it this processor can run, must
// give exactly what the rules of the format give, spelt out here on their own without the
// program's constants or its ExtractKey: the text of a line is what lies before its first zero
// byte and within its first 32768 bytes; fields are split at runs of the separator 0xDE,
// separators at the start are skipped, and a missing field is empty; a key is at most the field's
// first 1024 bytes, a to z count as A to Z, and keys compare byte by byte as unsigned values, a
// proper prefix first. Seeded random lines hold the program to them, with the inputs where a
// shortcut would go wrong made common: keys that agree for long stretches or differ only in letter
// case, fields of 1024 bytes and more, lines longer than 32768 bytes with fields that start on
// either side of that limit, zero bytes, runs of separators, and the bytes next to the letters in
// the code table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "key.h"

namespace bk {
namespace {

constexpr std::size_t TextLimit = 32768;  // the bytes of a line its key may come from
constexpr std::size_t KeyLimit = 1024;    // the bytes of a field that make its key
constexpr char Separator = '\xDE';

// The key of field `field` of a line, by the rules alone.
std::string RuleKey(const std::string& line, unsigned field) {
  std::string text = line.substr(0, std::min(line.find('\0'), TextLimit));
  std::size_t at = 0;
  for (unsigned passed = 0;; ++passed) {
    at = text.find_first_not_of(Separator, at);
    if (at == std::string::npos) return "";
    if (passed == field) break;
    at = text.find(Separator, at);
  }
  std::string key = text.substr(at, std::min(text.find(Separator, at) - at, KeyLimit));
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return key;
}

bool RuleLess(const std::string& a, const std::string& b, unsigned field) {
  std::string x = RuleKey(a, field), y = RuleKey(b, field);
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
    return static_cast<unsigned char>(p) < static_cast<unsigned char>(q);
  });
}

// The bytes ExtractKey gives: up to its first zero byte, or the whole buffer.
std::string Extracted(const AddressRecord& record, std::uint16_t field) {
  KeyBuffer key;
  key.fill('\x55');
  ExtractKey(record, key, field);
  return std::string(
      key.data(),
      std::min<std::size_t>(std::find(key.begin(), key.end(), '\0') - key.begin(), key.size()));
}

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
      case 15:
        return borders[Below(sizeof borders - 1)];
      case 1:
        return static_cast<char>(0x80 + Below(0x80));
      default:
        return static_cast<char>((Below(2) ? 'a' : 'A') + Below(26));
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
        case 0:
          length = Below(12);
          break;
        case 1:
          length = Below(200);
          break;
        case 2:
          length = 1000 + Below(60);
          break;  // around the 1024-byte key
        case 3:   // past 32768, the next field often starting right at that limit
          length = f > 0 ? Below(1500) : Below(3) == 0 ? 32764 + Below(6) : 31700 + Below(1200);
          break;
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
      case 0:
        return line;
      case 1:  // letter case changed here and there, '@' for '`', '[' for '{', 0xC1 for 0xE1 ...
        for (char& c : line)
          if (Below(3) == 0 && (c & 0x40) != 0) c ^= 0x20;
        return line;
      case 2:
        line[at] = Below(8) == 0 ? '\0' : Byte();
        return line;
      case 3:
        return line.substr(0, at);
      case 4:
        return line.insert(at, Field(1 + Below(40)));
      case 5:
        return line.insert(at, std::string(1 + Below(2), '\xDE'));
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
      default:
        return Line();
    }
  }

 private:
  std::mt19937_64 random_;
};

// KeyLess as the program calls it, and every form of it that this processor can run.
struct Comparison {
  std::string name;
  bool (*less)(Object*, Object*);
};

std::vector<Comparison> Comparisons() {
  std::vector<Comparison> comparisons{{"KeyLess", KeyLess}};
  for (const KeyLessForm& form : KeyLessForms())
    if (form.runs) comparisons.push_back({form.name, form.less});
  return comparisons;
}

TEST(KeyLess, EveryFormRunsOnThisProcessor) {
  std::string missing;
  for (const KeyLessForm& form : KeyLessForms())
    if (!form.runs) missing += std::string(" ") + form.name;
  if (!missing.empty())
    GTEST_SKIP() << "this processor cannot run, so no test here holds, the forms" << missing;
}

TEST(KeyLess, AgreesWithTheRulesOnRandomLines) {
  const std::uint64_t seed = 0x6B65796C657373;  // fixed, so that a failure repeats
  LineMaker maker(seed);
  const std::vector<Comparison> comparisons = Comparisons();
  const std::uint16_t savedField = SortField;
  int failures = 0;
  for (int n = 0; n < 20000 && failures < 5; ++n) {
    std::string a = maker.Line();
    std::string b = maker.Variant(a);
    if (maker.Below(2)) std::swap(a, b);
    RecordPair records(a, b);
    for (std::uint16_t field = 0; field < 4; ++field) {
      SortField = field;
      bool expected = RuleLess(a, b, field);
      for (const Comparison& c : comparisons) {
        if (c.less(&records.first, &records.second) != expected) {
          ADD_FAILURE() << c.name << ", case " << n << ", field " << field << ": lines of "
                        << a.size() << " and " << b.size() << " bytes, expected " << expected;
          ++failures;
        }
        EXPECT_FALSE(c.less(&records.first, &records.first)) << c.name;
      }
      // ExtractKey copies the field unchanged: the key before upper-casing.
      std::string key = RuleKey(a, field), copied = Extracted(records.first, field);
      std::transform(copied.begin(), copied.end(), copied.begin(), [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      });
      if (copied != key) {
        ADD_FAILURE() << "case " << n << ", field " << field << ": ExtractKey gives "
                      << copied.size() << " bytes of a line of " << a.size() << ", the key has "
                      << key.size();
        ++failures;
      }
    }
  }
  SortField = savedField;
}

// The lines of the last sort by the rules, for a comparison that is a plain function.
unsigned ruleField = 0;
bool RuleLessOfRecords(Object* a, Object* b) {
  auto line = [](Object* o) {
    auto& r = *static_cast<AddressRecord*>(o);
    return std::string(r.text, r.textSize - 1);
  };
  return RuleLess(line(a), line(b), ruleField);
}

// Every form's sort, with its KeyLess inlined, leaves the records in the order that Sort with the
// rules' comparison leaves them: the same comparisons, with the same answers, in the same steps.
TEST(SortByKey, EveryFormSortsAsSortWithTheRules) {
  LineMaker maker(0x736F7274);
  std::vector<std::string> lines;
  for (int n = 0; n < 300; ++n)
    lines.push_back(n % 3 == 0 || lines.empty() ? maker.Line() : maker.Variant(lines.back()));
  const std::uint16_t savedField = SortField;
  for (unsigned field = 0; field < 4; ++field) {
    auto sorted = [&](auto sort) {
      PtrArray array;
      array.Init(1, static_cast<std::uint16_t>(lines.size() + 5), 0);
      for (std::size_t i = 0; i < lines.size(); ++i)
        array.PutObject(static_cast<std::uint16_t>(i + 1),
                        NewRecord(lines[i].data(), lines[i].size()));
      sort(array);
      std::vector<std::string> order;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        auto& record =
            *static_cast<AddressRecord*>(array.GetObject(static_cast<std::uint16_t>(i + 1)));
        order.emplace_back(record.text, record.textSize - 1);
      }
      array.Done();
      return order;
    };
    ruleField = field;
    SortField = static_cast<std::uint16_t>(field);
    const std::vector<std::string> expected =
        sorted([](PtrArray& a) { a.Sort(RuleLessOfRecords); });
    for (const KeyLessForm& form : KeyLessForms()) {
      if (form.runs) {
        EXPECT_TRUE(sorted(form.sort) == expected)
            << "the " << form.name << " form, field " << field;
      }
    }
    EXPECT_TRUE(sorted(SortByKey) == expected) << "SortByKey, field " << field;
  }
  SortField = savedField;
}

}  // namespace
}  // namespace bk
