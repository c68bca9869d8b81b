// Random address books, sorted by the real program and checked against a key definition of
// the test's own and against the system's sort tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testkit.h"

using testkit::RunBksort;
using testkit::ScratchDir;
using testkit::Visible;

namespace {

const char Sep = '\xDE';
const std::size_t KeyLimit = 1024;

// The key of a line, spelt out: fields are split at runs of separators, separators at the
// start are skipped, a missing field is empty, only the first 1024 bytes count, and a to z
// are upper-cased.
std::string LiteralKey(const std::string& line, int field) {
  std::vector<std::string> fields;
  std::string current;
  for (char c : line) {
    if (c == Sep) {
      if (!current.empty()) fields.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) fields.push_back(current);
  std::string key =
      field < static_cast<int>(fields.size()) ? fields[field].substr(0, KeyLimit) : "";
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return key;
}

bool UnsignedLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// The lines of a rewritten file; every line must end in CR LF.
std::vector<std::string> WrittenLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "no CR LF after the last line";
      break;
    }
    lines.push_back(bytes.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool OneIn(int n) { return Below(n) == 0; }

  // A byte that may stand in a field: anything but the separator, the line-end bytes,
  // 0x1A and zero; letters and bytes from 0x80 up often.
  char FieldByte() {
    static const std::string common = "abcdeABCDEzZ_09 @.";
    if (!OneIn(4)) return common[Below(static_cast<int>(common.size()))];
    for (;;) {
      int b = Below(255) + 1;
      if (b != 0xDE && b != '\n' && b != '\r' && b != 0x1A) return static_cast<char>(b);
    }
  }

  // A non-empty field, drawn often from a small pool so that keys repeat, now and then
  // longer than a key holds.
  std::string Field() {
    static const std::vector<std::string> pool = {"smith", "SMITH", "Smith",    "adams",
                                                  "b",     "B",     "\xE9t\xE9"};
    if (OneIn(3)) return pool[Below(static_cast<int>(pool.size()))];
    std::string field;
    if (OneIn(8)) field = std::string(KeyLimit - 2 + Below(5), 'k');
    int length = 1 + Below(8);
    for (int i = 0; i < length; ++i) field += FieldByte();
    return field;
  }

  std::string Separators() { return std::string(1 + (OneIn(4) ? Below(3) : 0), Sep); }

  // Any line within the format: leading, doubled and trailing separators included.
  std::string Line() {
    std::string line;
    if (OneIn(5)) line += Separators();
    int fields = Below(5);
    for (int i = 0; i < fields; ++i) {
      if (i > 0) line += Separators();
      line += Field();
    }
    if (OneIn(6) || line.empty()) line += Separators();
    return line;
  }

  // A line of one to four non-empty fields, each separated by a single separator.
  std::string PlainLine() {
    std::string line;
    int fields = 1 + Below(4);
    for (int i = 0; i < fields; ++i) {
      if (i > 0) line += Sep;
      int length = 1 + Below(6);
      for (int j = 0; j < length; ++j) line += FieldByte();
    }
    return line;
  }

  // The file's bytes: LF or CR LF line ends, the last line now and then without one.
  std::string File(const std::vector<std::string>& lines) {
    std::string bytes;
    const char* end = OneIn(2) ? "\r\n" : "\n";
    for (const std::string& line : lines) bytes += line + end;
    if (!lines.empty() && OneIn(5)) bytes.resize(bytes.size() - std::string(end).size());
    return bytes;
  }

  // An accepted sort word in random letter case, or none; the field it chooses.
  int SortWord(std::vector<std::string>& args) {
    static const char* words[] = {"email", "alias", "name"};
    int choice = Below(4);
    if (choice == 3) return 1;
    std::string word = words[choice];
    for (char& c : word)
      if (OneIn(2)) c = static_cast<char>(c - 'a' + 'A');
    args.push_back(word);
    return choice;
  }

 private:
  std::mt19937 random_;
};

// The rewritten book holds the input's lines, each once, ascending by the literal key.
void ExpectSortedBook(const std::vector<std::string>& input, const std::string& written,
                      int field) {
  std::vector<std::string> lines = WrittenLines(written);
  std::vector<std::string> expected = input;
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> got = lines;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected) << "not a permutation of the input:\n" << Visible(written);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_FALSE(UnsignedLess(LiteralKey(lines[i], field), LiteralKey(lines[i - 1], field)))
        << "line " << i << " orders before the one above it, field " << field << ":\n"
        << Visible(lines[i - 1]) << "\n"
        << Visible(lines[i]);
  }
}

TEST(Property, RewrittenBooksArePermutationsAscendingByKey) {
  Generator random(20260);
  for (int run = 0; run < 150; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::vector<std::string> addr(random.Below(40)), books(random.Below(8));
    for (std::string& line : addr) line = random.Line();
    for (std::string& line : books) line = random.Line();
    const std::string addrBytes = random.File(addr), booksBytes = random.File(books);
    std::vector<std::string> args;
    int field = random.SortWord(args);

    ScratchDir dir;
    dir.Write("ADDR.DB", addrBytes);
    dir.Write("BOOKS.DB", booksBytes);
    testkit::RunResult r = RunBksort(dir, args);
    ASSERT_EQ(r.exitCode, 0) << Visible(r.out);
    EXPECT_EQ(r.out, testkit::FullTranscript());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.Files().size(), 4u);
    EXPECT_EQ(dir.Read("ADDR.BAK"), addrBytes);
    EXPECT_EQ(dir.Read("BOOKS.BAK"), booksBytes);
    ExpectSortedBook(addr, dir.Read("ADDR.DB"), field);
    ExpectSortedBook(books, dir.Read("BOOKS.DB"), 0);
    if (HasFailure()) break;  // one failing file tells enough
  }
}

// With no leading or doubled separators and distinct keys, the order is the one the
// system's sort gives with letter case folded, byte order and the field as its key.
TEST(Property, OrderAgreesWithTheSystemSort) {
  Generator random(4711);
  const char* words[] = {"email", "alias", "name"};
  for (int run = 0; run < 30; ++run) {
    const int field = run % 3;
    SCOPED_TRACE("run " + std::to_string(run) + ", field " + std::to_string(field));
    std::vector<std::string> lines;
    std::set<std::string> keys;
    for (int attempt = 0; attempt < 200 && lines.size() < 60; ++attempt) {
      std::string line = random.PlainLine();
      if (keys.insert(LiteralKey(line, field)).second) lines.push_back(line);
    }
    std::string input;
    for (const std::string& line : lines) input += line + "\n";

    ScratchDir dir;
    dir.Write("ADDR.DB", input);
    dir.Write("BOOKS.DB", "");
    ASSERT_EQ(RunBksort(dir, {words[field]}).exitCode, 0);
    const std::string column = std::to_string(field + 1);
    testkit::RunResult sorted = testkit::RunProgram(
        dir,
        {"sh", "-c",
         "LC_ALL=C sort -f -t \"$(printf '\\336')\" -k " + column + "," + column + " ADDR.BAK"});
    ASSERT_EQ(sorted.exitCode, 0) << sorted.err;
    std::string written = dir.Read("ADDR.DB");
    written.erase(std::remove(written.begin(), written.end(), '\r'), written.end());
    EXPECT_EQ(Visible(written), Visible(sorted.out));
  }
}

}  // namespace
