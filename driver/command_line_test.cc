#include "command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "process.h"

namespace bk {
namespace {

using namespace std::string_literals;

// Splits the area the system hands over: program name, zero, tail, zero, zero.
void Split(const std::string& tail, const std::string& program = "bksort") {
  std::string area = program + '\0' + tail + '\0' + '\0';
  detail::SplitArea(area.c_str());
}

// Word n as the main body receives it, in a 128-byte array.
std::string Word(std::uint16_t n) {
  std::array<char, ArgumentWordSize> buffer;
  buffer.fill('#');
  ArgumentWord(buffer, n);
  return std::string(buffer.data(), TextLength(buffer));
}

std::vector<std::string> Arguments() {
  std::vector<std::string> words;
  for (std::uint16_t n = 1; n <= ArgumentCount(); ++n) words.push_back(Word(n));
  return words;
}

TEST(SplitCommandLine, TailsGiveTheirWords) {
  struct Case {
    std::string tail;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"email", {"email"}},
      {"   email   name  ", {"email", "name"}},
      {"\"e m\"", {"e m"}},
      {"\"abc\" def", {"abc", "def"}},
      {"\"abc\"def", {"abc", "ef"}},  // the byte right after a closing quote is skipped
      {"ab\"c d\"e f", {"abc d", "f"}},
      {"x\"\"y", {"x"}},
      {"\"\"", {""}},
      {"\"abc", {"abc"}},  // an unclosed quote ends with the tail
      {"", {}},
      {"a\tb c", {"a\tb", "c"}},  // only the space separates
      {"\"a\"", {"a"}},           // the zero after a closing quote is not skipped
      {"\"\" name", {"", "name"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("tail <" + c.tail + ">");
    Split(c.tail);
    EXPECT_EQ(Arguments(), c.words);
    EXPECT_EQ(Word(0), "bksort");
  }
}

TEST(ArgumentWord, WordsOutsideTheCountAreEmpty) {
  Split("");
  EXPECT_EQ(ArgumentCount(), 0);
  EXPECT_EQ(Word(0), "bksort");
  Split("name");
  EXPECT_EQ(ArgumentCount(), 1);
  for (std::uint16_t n : {2, 3, 31, 32, 65535}) EXPECT_EQ(Word(n), "") << n;
}

TEST(ArgumentWord, ALongWordFillsTheArrayWithoutAZero) {
  const std::string word(150, 'w');
  Split(word);
  std::array<char, ArgumentWordSize> buffer;
  ArgumentWord(buffer, 1);
  EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string(128, 'w'));
  // A smaller destination is cut at its own capacity.
  std::array<char, 4> small;
  ArgumentWord(small, 1);
  EXPECT_EQ(std::string(small.data(), small.size()), "wwww");
  // A larger one still gets no more than the word's first 128 bytes.
  std::array<char, 200> large;
  large.fill('#');
  ArgumentWord(large, 1);
  EXPECT_EQ(std::string(large.data(), TextLength(large)), std::string(128, 'w'));
}

TEST(SplitCommandLine, LimitsKeepTheFirstWordsAndStayInTheTables) {
  // Beyond 31 arguments or the room of the store further words are dropped or cut; the
  // address sanitizer build checks that nothing is written outside the tables.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "w" + std::to_string(i) + " ";
  Split(forty);
  ASSERT_EQ(ArgumentCount(), MaxWords - 1);
  for (std::uint16_t n = 1; n <= ArgumentCount(); ++n)
    EXPECT_EQ(Word(n), "w" + std::to_string(n - 1));

  Split("name " + std::string(300, 'x'));
  ASSERT_EQ(ArgumentCount(), 2);
  EXPECT_EQ(Word(1), "name");
  EXPECT_EQ(Word(2), std::string(128, 'x'));

  // Many long words: each word that is kept is a prefix of the one typed.
  std::string words;
  for (int i = 0; i < 12; ++i)
    words += std::string(1, static_cast<char>('a' + i)) + std::string(49, '-') + ' ';
  Split("email " + words);
  ASSERT_GE(ArgumentCount(), 2);
  EXPECT_LE(ArgumentCount(), MaxWords - 1);
  EXPECT_EQ(Word(1), "email");
  for (std::uint16_t n = 2; n <= ArgumentCount(); ++n) {
    std::string typed = std::string(1, static_cast<char>('a' + n - 2)) + std::string(49, '-');
    EXPECT_EQ(typed.compare(0, Word(n).size(), Word(n)), 0) << n;
  }
}

TEST(SplitCommandLine, LongProgramNameLeavesRoomForTheArguments) {
  Split("name alias", "/" + std::string(300, 'p') + "/bksort");
  EXPECT_EQ(Arguments(), (std::vector<std::string>{"name", "alias"}));
  EXPECT_EQ(Word(0), "/" + std::string(MaxProgramNameStored - 2, 'p'));
  // A name with spaces stays word 0 and does not shift the arguments.
  Split("email", "my  bk sort");
  EXPECT_EQ(Word(0), "my  bk sort");
  EXPECT_EQ(Arguments(), std::vector<std::string>{"email"});
}

TEST(SplitCommandLine, SecondCallChangesNothing) {
  Split("name");
  std::vector<const char*> argv = {"bksort", "email", "x"};
  BuildCommandLineArea(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
  SplitCommandLine();
  EXPECT_EQ(Arguments(), std::vector<std::string>{"name"});
}

TEST(CommandLineArea, EachArgumentComesBackAsOneWord) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {{}, {}},
      {{"name", "extra"}, {"name", "extra"}},
      {{""}, {""}},
      {{"e m"}, {"e m"}},
      {{"\"name\""}, {"name"}},  // quotes typed by the user are quotes in the area too
      {{"  lead", "trail  ", "", "a\tb"}, {"  lead", "trail  ", "", "a\tb"}},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("bksort")};
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    BuildCommandLineArea(static_cast<int>(argv.size()), argv.data());
    detail::SplitArea(CommandLineArea());
    EXPECT_EQ(Arguments(), c.words) << "first argument: " << (c.args.empty() ? "none" : c.args[0]);
  }
}

// The words and their zero bytes take at most 192 bytes: a word that does not fit is cut to
// the room left for it and its zero byte, and once no room is left the further words are
// dropped. The words here are seen through the 128-byte window of ArgumentWord.
TEST(SplitCommandLine, ALongWordIsCutWhereTheStoreEnds) {
  const std::vector<std::vector<std::size_t>> cases = {
      {100, 200, 1}, {150, 60, 1}, {150, 33, 1}, {150, 32, 1},
      {100, 82, 1},  {100, 81, 1}, {183, 5},     {50, 50, 50, 50},
  };
  for (const std::vector<std::size_t>& lengths : cases) {
    std::string tail;
    std::vector<std::string> typed;
    for (std::size_t length : lengths) {
      typed.emplace_back(length, static_cast<char>('a' + typed.size()));
      tail += typed.back() + " ";
    }
    SCOPED_TRACE("words of " + testing::PrintToString(lengths) + " bytes");
    std::vector<std::string> expected;
    std::size_t left = 192 - 7;  // word 0 is "bksort" and its zero byte
    for (const std::string& word : typed) {
      if (left == 0) break;
      std::size_t kept = std::min(word.size(), left - 1);
      expected.push_back(word.substr(0, std::min<std::size_t>(kept, 128)));
      left -= kept + 1;
    }
    Split(tail);
    EXPECT_EQ(Arguments(), expected);
  }
}

}  // namespace
}  // namespace bk
