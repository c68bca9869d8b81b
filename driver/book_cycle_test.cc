// The leftover table against its cases: the decision from the facts, and the line rules the
// rows rest on, on small fixtures.
#include "book_cycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "testkit.h"

namespace bk {
namespace {

// Facts given outright; each row's questions are counted, to show that a row is asked only
// when the rows before it could not decide.
struct GivenFacts {
  BookName name;
  LeftoverIs leftover;
  std::set<ItsLines> lines;
  int linesAsked = 0;
  bool Is(LeftoverIs is) const { return is == leftover; }
  bool Holds(BookName n) const { return n == name; }
  bool Lines(ItsLines l) {
    ++linesAsked;
    return lines.count(l) > 0;
  }
};

TEST(LeftoverTable, EachStateHasItsFate) {
  using enum BookName;
  using enum LeftoverIs;
  using enum ItsLines;
  struct Case {
    const char* what;
    GivenFacts facts;
    Fate fate;
  };
  const Case cases[] = {
      {"killed right after the exchange: the backup's twin, its lines in the book",
       {HoldsAFile, SecondNameOfBackup, {AllInBook}},
       Fate::Remove},
      {"the backup's twin with a line the book lacks",
       {HoldsAFile, SecondNameOfBackup, {}},
       Fate::Refuse},
      {"the backup's twin beside an empty name",
       {EmptyBackupThere, SecondNameOfBackup, {}},
       Fate::Refuse},
      {"a beginning of the sorted book", {HoldsAFile, RegularFile, {AllInBook}}, Fate::Remove},
      {"torn by a power loss, of the sorted book's size, the book unchanged since",
       {HoldsAFile, RegularFile, {TornCopyOfBook}},
       Fate::Remove},
      {"a beginning of the sorted book, then zeros short of its size",
       {HoldsAFile, RegularFile, {AllInBookBeforeZeros}},
       Fate::Remove},
      {"a beginning of the sorted book, then zeros, beside an empty name",
       {EmptyBackupThere, RegularFile, {AllInBookBeforeZeros}},
       Fate::Refuse},
      {"a line neither the book nor a torn copy could hold",
       {HoldsAFile, RegularFile, {}},
       Fate::Refuse},
      {"exactly the backup's lines beside an empty name",
       {EmptyBackupThere, RegularFile, {ExactlyBackups}},
       Fate::Complete},
      {"the backup's lines with one missing, beside an empty name",
       {EmptyBackupThere, RegularFile, {AllInBook}},
       Fate::Refuse},
      {"exactly the backup's lines, but the book's name holds a file",
       {HoldsAFile, RegularFile, {ExactlyBackups}},
       Fate::Refuse},
  };
  for (const Case& c : cases) {
    GivenFacts facts = c.facts;
    EXPECT_EQ(DecideLeftover(facts), c.fate) << c.what;
  }
}

TEST(LeftoverTable, TheCheapRowsDecideBeforeAnyLineIsRead) {
  GivenFacts facts{BookName::HoldsAFile, LeftoverIs::SecondNameOfBackup, {ItsLines::AllInBook}};
  EXPECT_EQ(DecideLeftover(facts), Fate::Remove);
  EXPECT_EQ(facts.linesAsked, 1);
}

// LinesCovered on text fixtures: `have` as the book's lines.
bool Covered(const std::string& leftover, const std::vector<std::string>& book, bool whole) {
  std::vector<LineView> have;
  for (const std::string& line : book) have.push_back(LineView{line.data(), line.size()});
  return LinesCovered(std::span<const char>(leftover.data(), leftover.size()), have, whole);
}

TEST(LinesCovered, AGivenLeftoverAgainstTheBook) {
  const std::vector<std::string> book = {"carol", "alice", "bob", "alice"};
  struct Case {
    const char* what;
    std::string leftover;
    bool whole;
    bool covered;
  };
  const Case cases[] = {
      {"nothing written yet", "", false, true},
      {"a beginning of the sorted book", "alice\r\nalice\r\nbo", false, true},
      {"the cut with its CR", "alice\r\nalice\r\nbob\r", false, true},
      {"all of it", "alice\r\nalice\r\nbob\r\ncarol\r\n", false, true},
      {"a line the book lacks", "alice\r\ndave\r\n", false, false},
      {"a line twice that the book has once", "bob\r\nbob\r\n", false, false},
      {"a cut that begins no line left", "alice\r\nalice\r\nbob\r\ncarol\r\nx", false, false},
      {"a cut that begins only a line taken already", "alice\r\nalice\r\nali", false, false},
      {"more lines than the book", "a\r\na\r\na\r\na\r\na\r\n", false, false},
      // Completing an empty name: exactly the backup's lines.
      {"exactly the backup's", "alice\r\nalice\r\nbob\r\ncarol\r\n", true, true},
      {"the backup's lines but one", "alice\r\nbob\r\ncarol\r\n", true, false},
      {"the backup's lines and a cut", "alice\r\nalice\r\nbob\r\ncarol\r\nca", true, false},
      {"the backup's lines, the last cut", "alice\r\nalice\r\nbob\r\ncar", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Covered(c.leftover, book, c.whole), c.covered) << c.what;
}

TEST(LinesCovered, BytesCompareAsUnsignedAndZeroBytesAreTheirOwn) {
  const std::vector<std::string> book = {std::string("a\0b", 3), "\xE9t\xE9", "z"};
  EXPECT_TRUE(Covered(std::string("\xE9t\xE9\r\na\0b\r\n", 10), book, false));
  EXPECT_FALSE(Covered(std::string("a\r\n"), book, false));
  EXPECT_TRUE(Covered(std::string("z\r\n\xE9t\xE9\r\na\0b\r\n", 13), book, true));
}

// A new book torn by a power loss, beside the whole book it was written from: the size of
// the sorted book, its bytes zeros or others from any point on.
TEST(TornLeftover, OfTheSortedSizeBesideAnUnchangedBookIsRemovedAndTheRunCompletes) {
  const std::string book =
      "b\xDE"
      "b\r\na\xDE"
      "a\r\nc\xDE"
      "c\r\n";
  const std::string sorted =
      "a\xDE"
      "a\r\nb\xDE"
      "b\r\nc\xDE"
      "c\r\n";
  struct Case {
    const char* what;
    std::string leftover;
  };
  const Case cases[] = {
      {"all zeros", std::string(sorted.size(), '\0')},
      {"right bytes, then zeros", sorted.substr(0, 7) + std::string(sorted.size() - 7, '\0')},
      {"right bytes, then other bytes", sorted.substr(0, 4) + "zz\r\nyyy\r\nxx"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.leftover.size(), sorted.size()) << c.what;
    testkit::ScratchDir dir;
    dir.Write("ADDR.DB", book);
    dir.Write("BOOKS.DB", "x\r\n");
    dir.Write("ADDR.NEW", c.leftover, 0600);
    testkit::RunResult run = testkit::RunBksort(dir);
    EXPECT_EQ(run.exitCode, 0) << c.what << ": " << testkit::Visible(run.out);
    EXPECT_FALSE(dir.Exists("ADDR.NEW")) << c.what;
    EXPECT_EQ(dir.Read("ADDR.DB"), sorted) << c.what;
    EXPECT_EQ(dir.Read("ADDR.BAK"), book) << c.what;
  }
}

// A book saved anew after the leftover was written (as a mail client would after the crash) is
// not the leftover's source: the leftover may hold the only copy of a line.
TEST(TornLeftover, BesideABookChangedSinceItWasWrittenIsRefusedAndNothingIsTouched) {
  const std::string book =
      "b\xDE"
      "b\r\na\xDE"
      "a\r\nc\xDE"
      "c\r\n";
  const std::string leftover =
      "a\xDE"
      "a\r\nd\xDE"
      "d\r\nc\xDE"
      "c\r\n";  // d: not in the book
  testkit::ScratchDir dir;
  dir.Write("ADDR.NEW", leftover, 0600);
  const std::timespec past[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() + "/ADDR.NEW").c_str(), past, 0), 0);
  dir.Write("ADDR.DB", book);
  dir.Write("BOOKS.DB", "x\r\n");
  const auto before = dir.Files();
  testkit::RunResult run = testkit::RunBksort(dir);
  EXPECT_EQ(run.exitCode, 165);
  EXPECT_NE(run.out.find("Create : ADDR.NEW. Dos Error Code 17"), std::string::npos)
      << testkit::Visible(run.out);
  auto after = dir.Files();
  after.erase("ERRORINF.$$$");
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace bk
