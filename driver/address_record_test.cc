#include "address_record.h"

#include <gtest/gtest.h>
#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fatal.h"
#include "key.h"
#include "testkit.h"
#include "text_file.h"

namespace bk {
namespace {

// A record built the way the loader builds one, released at the end of the test.
class Record {
 public:
  explicit Record(const std::string& line) {
    InitRecord(&record_);
    SetText(record_, line.data(), line.size());
  }
  ~Record() { record_.Done(); }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  AddressRecord* get() { return &record_; }

 private:
  AddressRecord record_;
};

// The key's text: its bytes up to the zero byte, or the whole buffer when it has none.
std::string Key(const std::string& line, std::uint16_t field) {
  Record record(line);
  KeyBuffer key;
  key.fill('\x55');
  ExtractKey(*record.get(), key, field);
  return std::string(key.data(), TextLength(key));
}

// KeyLess's result; every form of it that this processor runs must give the same.
bool Less(const std::string& a, const std::string& b, std::uint16_t field = 0) {
  Record first(a), second(b);
  SortField = field;
  bool less = KeyLess(first.get(), second.get());
  for (const KeyLessForm& form : KeyLessForms()) {
    if (form.runs) {
      EXPECT_EQ(form.less(first.get(), second.get()), less) << "the " << form.name << " form";
    }
  }
  return less;
}

TEST(ExtractKey, FieldsSplitAtRunsOfSeparators) {
  struct Case {
    const char* line;
    const char* fields[3];
  };
  // \xDE is the field separator.
  const Case cases[] = {
      {"a\xDE"
       "b\xDE"
       "c",
       {"a", "b", "c"}},
      {"a\xDE\xDE"
       "c",
       {"a", "c", ""}},
      {"\xDEx\xDEy", {"x", "y", ""}},
      {"abc", {"abc", "", ""}},
      {"a\xDE"
       "b\xDE",
       {"a", "b", ""}},
      {"\xDE\xDE\xDE", {"", "", ""}},
  };
  for (const Case& c : cases) {
    for (std::uint16_t field = 0; field < 3; ++field) {
      EXPECT_EQ(Key(c.line, field), c.fields[field]) << "line " << c.line << " field " << field;
    }
  }
}

TEST(ExtractKey, LongFieldFillsTheKeyWithoutZeroByte) {
  std::string field(1024, 'q');
  EXPECT_EQ(Key("x\xDE" + field + "rst\xDEz", 1), field);
}

TEST(KeyLess, OrdersByUpperCasedUnsignedBytes) {
  struct Case {
    const char* first;
    const char* second;
  };
  // Each first key orders strictly before its second.
  const Case ascending[] = {
      {"adams", "Baker"},
      {"Adams", "baker"},
      {"9", "A"},
      {"zed", "_"},
      {"Z", "_"},
      {"_", "\x80"},
      {"z", "\xC9"},
      {"\xC9", "\xE9"},  // bytes from 0x80 up are not
                         // folded
      {"ab", "abc"},     // a proper prefix first
      {"", "a"},         // the empty key before every other
      {"abc", "abd"},
  };
  for (const Case& c : ascending) {
    EXPECT_TRUE(Less(c.first, c.second)) << c.first << " < " << c.second;
    EXPECT_FALSE(Less(c.second, c.first)) << c.second << " < " << c.first;
  }
}

TEST(KeyLess, EqualKeysAreFalseBothWays) {
  std::string head(1024, 'm');
  struct Case {
    std::string first;
    std::string second;
    std::uint16_t field;
  };
  const Case equal[] = {
      {"smith", "SMITH", 0},
      {"", "", 0},
      {"a\xDE"
       "b",
       "c", 2},                     // both without the field
      {"\xDE\xDE", "\xDE", 1},      // separators only
      {head + "a", head + "b", 0},  // equal in their first 1024 bytes
      {"x\xDE" + head + "zz", "y\xDE" + head, 1},
      {"a\xDE\xDE"
       "c",
       "b\xDE"
       "C",
       1},  // the empty field does not count
  };
  for (const Case& c : equal) {
    EXPECT_FALSE(Less(c.first, c.second, c.field)) << c.first;
    EXPECT_FALSE(Less(c.second, c.first, c.field)) << c.second;
  }
}

TEST(KeyLess, RecordAgainstItselfIsFalse) {
  Record record(
      "alpha\xDE"
      "beta");
  for (std::uint16_t field = 0; field < 3; ++field) {
    SortField = field;
    EXPECT_FALSE(KeyLess(record.get(), record.get()));
  }
}

TEST(KeyLess, ReadsSortFieldAtEveryCall) {
  Record first("a\xDEz\xDEm"), second("b\xDEy\xDEm");
  SortField = 0;
  EXPECT_TRUE(KeyLess(first.get(), second.get()));
  SortField = 1;
  EXPECT_FALSE(KeyLess(first.get(), second.get()));
  EXPECT_TRUE(KeyLess(second.get(), first.get()));
  SortField = 2;
  EXPECT_FALSE(KeyLess(first.get(), second.get()));
  EXPECT_FALSE(KeyLess(second.get(), first.get()));
}

TEST(KeyLess, KeyEndsAtTheFirstZeroByte) {
  // A line holding a zero byte is kept whole; only the bytes before the zero make its key.
  EXPECT_EQ(Key(std::string("ab\0zz", 5), 0), "ab");
  EXPECT_EQ(Key(std::string("ab\0\xDEzz", 6), 1), "");
  EXPECT_FALSE(Less(std::string("ab\0z", 4), "ab"));
  EXPECT_FALSE(Less("ab", std::string("ab\0z", 4)));
}

// A failure the file layer reports fails the test instead of ending the test program, which
// would leave a report file in the directory it was started in.
void FailTheTest(std::span<const char> message, std::uint16_t number, Location) {
  ADD_FAILURE() << "the file layer reports error " << number << ": "
                << std::string(message.data(), TextLength(message));
}

// Writes each record through the real file layer and reads the file back.
std::string WrittenBytes(const std::string& line) {
  const FatalMessageHandler saved = FatalMessageProc;
  FatalMessageProc = FailTheTest;
  testkit::ScratchDir dir;
  std::string path = dir / "OUT.DB";
  std::array<unsigned char, 10240> buffer;
  Record record(line);
  FileHandle file = Create(ConstCharArray(path.c_str(), path.size() + 1));
  AssignBuffer(file, buffer);
  record.get()->WriteToFile(file);
  Close(file);
  FatalMessageProc = saved;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(WriteToFile, WritesTheLineThenCrLf) {
  if ((testkit::ScratchDir() / "OUT.DB").size() >= NameWorkSize)
    GTEST_SKIP() << "TMPDIR is too long for a file name of at most " << NameWorkSize - 1
                 << " characters";
  const std::string lines[] = {
      "a",
      "abc",
      "x\xDEy\xDE\xDE\xFF",
      std::string("zero\0inside\x1A", 12),
      std::string(30000, 'L'),  // longer than the file buffer
      std::string(10237, 'M'),  // the line end fills the buffer exactly
      std::string(10238, 'N'),  // the line end split by the buffer's end
      std::string(10239, 'O'),
      std::string(10240, 'P'),  // the line fills the buffer
  };
  for (const std::string& line : lines) {
    std::string written = WrittenBytes(line);
    EXPECT_EQ(written.size(), line.size() + 2);
    EXPECT_EQ(written, line + "\r\n");
  }
}

}  // namespace
}  // namespace bk
