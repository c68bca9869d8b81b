// The opening of a run as the user sees it: which argument words choose a field, which give
// the usage line, --help and --version, and a run with standard output closed.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

using testkit::RunBksort;
using testkit::RunOptions;
using testkit::RunResult;
using testkit::ScratchDir;
using testkit::Visible;
using Files = std::map<std::string, std::string>;

const std::string UsageOutput = testkit::TitleLines() + "Usage : BKSORT [alias|email|name]\r\n";

// Three lines of ADDR.DB that come out in a different order for each field (\xDE separates
// the fields email, alias and name), and a BOOKS.DB that is always sorted by its field 0.
const std::string L1 = "c@x\xDE" "alf\xDE" "Zoe\r\n";
const std::string L2 = "a@x\xDE" "Carl\xDE" "Yves\r\n";
const std::string L3 = "B@x\xDE" "bob\xDE" "xena\r\n";
const std::string Addr = L1 + L2 + L3;
const std::string SortedBy[3] = {L2 + L3 + L1, L1 + L3 + L2, L3 + L2 + L1};
const std::string Books = "work\r\nHome\r\n";
const std::string BooksSorted = "Home\r\nwork\r\n";

Files Unsorted() { return {{"ADDR.DB", Addr}, {"BOOKS.DB", Books}}; }
Files Sorted(int field) {
  return {{"ADDR.DB", SortedBy[field]}, {"ADDR.BAK", Addr}, {"BOOKS.DB", BooksSorted}, {"BOOKS.BAK", Books}};
}

RunResult RunOnBooks(const ScratchDir& dir, RunOptions options) {
  dir.Write("ADDR.DB", Addr);
  dir.Write("BOOKS.DB", Books);
  return RunBksort(dir, options);
}

RunOptions Arguments(std::vector<std::string> args) {
  RunOptions options;
  options.args = std::move(args);
  return options;
}

std::string Describe(const std::vector<std::string>& args) {
  std::string shown = std::to_string(args.size()) + " arguments:";
  for (const std::string& a : args) shown += " <" + (a.size() > 20 ? a.substr(0, 20) + "..." : a) + ">";
  return shown;
}

void ExpectFiles(const ScratchDir& dir, const Files& files) {
  Files actual = dir.Files();
  EXPECT_EQ(actual.size(), files.size());
  for (const auto& [name, bytes] : files) EXPECT_EQ(Visible(actual[name]), Visible(bytes)) << name;
}

TEST(Startup, WordsOtherThanAKeyWordGiveTheUsageLineAndTouchNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"bogus"},
      {""},
      {"emails"},
      {"e-mail"},
      {"e m"},
      {"  name"},             // the spaces belong to the word
      {std::string(150, 'n')},
      {"NAME" + std::string(124, ' ')},  // fills the 128-byte buffer without a zero byte
      {"extra", "name"},      // only the first word counts
      {std::string(300, 'e')},
      {"--HELP"},             // the options are taken in lower case only
      {"--versions"},
      {"-"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(Describe(args));
    ScratchDir dir;
    RunResult r = RunOnBooks(dir, Arguments(args));
    EXPECT_EQ(Visible(r.out), Visible(UsageOutput));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 2) << "a script must see that nothing was sorted";
    ExpectFiles(dir, Unsorted());
  }
}

// The answers come without the console start and the title, in LF lines, and touch no file;
// only the first word counts, as for the three words.
TEST(Startup, HelpAndVersionAnswerAndTouchNothing) {
  const std::string version = "bksort " BKSORT_VERSION "\n";
  struct Case {
    std::vector<std::string> args;
    bool help;
  };
  const Case cases[] = {
      {{"--help"}, true}, {{"-h"}, true}, {{"--help", "name"}, true}, {{"--version"}, false}, {{"--version", "x"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    ScratchDir dir;
    RunResult r = RunOnBooks(dir, Arguments(c.args));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    ExpectFiles(dir, Unsorted());
    if (!c.help) {
      EXPECT_EQ(r.out, version);
      continue;
    }
    EXPECT_TRUE(r.out.starts_with("Usage: bksort [alias|email|name]\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nThe manual: man bksort\n")) << r.out;
    EXPECT_EQ(r.out.find_first_of("\r\b"), std::string::npos) << Visible(r.out);
    for (const char* word : {"email", "alias", "name", "ADDR.DB", "BOOKS.DB", "Exit status"})
      EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
  // A word before them is a word to sort by.
  ScratchDir dir;
  RunResult r = RunOnBooks(dir, Arguments({"name", "--help"}));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Visible(r.out), Visible(testkit::FullTranscript()));
  ExpectFiles(dir, Sorted(2));
}

// An answer that cannot be written is a failure a script sees, with the reason on standard
// error; a closed standard output is one (the program then writes to /dev/null) that is not.
TEST(Startup, HelpOrVersionThatCannotBeWrittenEndsWithOne) {
  for (const char* word : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(word);
    ScratchDir dir;
    RunOptions options = Arguments({word});
    options.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" > /dev/full"};
    RunResult r = RunOnBooks(dir, options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "bksort: write error: No space left on device\n");
    ExpectFiles(dir, Unsorted());
    options.wrapper.clear();
    options.closeStdout = true;
    r = RunOnBooks(dir, options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

TEST(Startup, KeyWordChoosesTheFieldOfAddr) {
  std::vector<std::string> forty = {"email"};
  for (int i = 1; i < 40; ++i) forty.push_back("w" + std::to_string(i));
  struct Case {
    std::vector<std::string> args;
    int field;
  };
  const Case cases[] = {
      {{}, 1},
      {{"EMAIL"}, 0},
      {{"eMaIl"}, 0},
      {{"Name"}, 2},
      {{"alias", "x"}, 1},
      {{"name", "extra"}, 2},
      {{"\"name\""}, 2},  // the quotes are not part of the word
      {forty, 0},
      {{"name", std::string(295, 'x')}, 2},
      {{"NAME", "", "e m", std::string(150, 'q')}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    ScratchDir dir;
    RunResult r = RunOnBooks(dir, Arguments(c.args));
    EXPECT_EQ(Visible(r.out), Visible(testkit::FullTranscript()));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    ExpectFiles(dir, Sorted(c.field));
  }
}

TEST(Startup, ClosedStandardOutputWritesNothingIntoTheBooks) {
  // Without a descriptor 1 the first book opened would become standard output.
  RunOptions closed;
  closed.closeStdout = true;
  {
    ScratchDir dir;
    RunResult r = RunOnBooks(dir, closed);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    ExpectFiles(dir, Sorted(1));
  }
  {
    ScratchDir dir;
    closed.args = {"bogus"};
    RunResult r = RunOnBooks(dir, closed);
    EXPECT_EQ(r.exitCode, 2);
    ExpectFiles(dir, Unsorted());
  }
  {
    // A failure: the report goes to its own file, never into the sorted book.
    ScratchDir dir;
    dir.Write("ADDR.DB", Addr);
    closed.args = {"email"};
    RunResult r = RunBksort(dir, closed);
    EXPECT_EQ(r.err, "Runtime Error - ERRORINF.$$$ Created\r\n");
    EXPECT_EQ(r.exitCode, 163);
    Files files = dir.Files();
    EXPECT_EQ(Visible(files["ADDR.DB"]), Visible(SortedBy[0]));
    EXPECT_EQ(files["ADDR.BAK"], Addr);
    EXPECT_EQ(files.size(), 3u);
  }
}

TEST(Startup, OutputToAPipeWithoutReaderDoesNotStopTheRun) {
  // The reader is gone before bksort writes: every console write fails, none may kill it.
  ScratchDir dir;
  RunOptions options;
  options.wrapper = {"sh", "-c", "exec 3>&1; { sleep 0.2; \"$@\"; echo $? >&3; } | true", "sh"};
  RunResult r = RunOnBooks(dir, options);
  EXPECT_EQ(r.out, "0\n") << "bksort's own exit code";
  EXPECT_EQ(r.err, "");
  ExpectFiles(dir, Sorted(1));
}

}  // namespace
