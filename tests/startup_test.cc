// The opening of a run as the user sees it: which argument words choose a field, which give
// the usage line, --help and --version, a run with standard output closed, and that only the
// runtime talks to the system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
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

// The header named by a line such as #include "text.h".
const std::regex QuotedInclude("#include\\s*\"([^\"]+)\"");

// Every header and source file that makes up bksort: the sources of its libraries, as the
// build lists them, and the project headers they include.
std::set<std::filesystem::path> ProductFiles() {
  std::ifstream list(PRODUCT_SOURCES);
  std::vector<std::filesystem::path> pending;
  std::set<std::filesystem::path> folders;
  for (std::string line; std::getline(list, line);) {
    if (line.empty()) continue;
    pending.emplace_back(line);
    folders.insert(pending.back().parent_path());
  }
  std::set<std::filesystem::path> files;
  while (!pending.empty()) {
    std::filesystem::path file = pending.back();
    pending.pop_back();
    if (!files.insert(file).second) continue;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, QuotedInclude)) continue;
      for (const std::filesystem::path& folder : folders)
        if (std::filesystem::exists(folder / m[1].str())) pending.push_back(folder / m[1].str());
    }
  }
  return files;
}

TEST(Startup, OnlyTheSystemLayerIncludesSystemHeaders) {
  const std::regex system(
      "#include\\s*<(unistd\\.h|fcntl\\.h|signal\\.h|csignal|sys/[^>]*|dirent\\.h|poll\\.h|link\\.h|"
      "dlfcn\\.h|pthread\\.h|termios\\.h)>");
  const std::regex streams("#include\\s*<(iostream|[io]?fstream|sstream|cstdio|stdio\\.h|print)>");
  const std::regex streamCalls("\\b(printf|fprintf|puts|fputs|fwrite|fopen|std::cout|std::cerr|FILE\\s*\\*)");
  std::set<std::filesystem::path> files = ProductFiles();
  ASSERT_GT(files.size(), 20u) << "the list of product sources was not found";
  for (const std::filesystem::path& file : files) {
    // The system layer; its <stdio.h> is the one that declares renameat2.
    const bool systemLayer = file.filename() == "os_posix.cc";
    std::ifstream in(file);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      std::smatch m;
      const std::string where = file.string() + ":" + std::to_string(number) + ": " + line;
      EXPECT_FALSE(!systemLayer && std::regex_search(line, system)) << where;
      EXPECT_FALSE(std::regex_search(line, m, streams) && !(systemLayer && m[1] == "stdio.h")) << where;
      EXPECT_FALSE(std::regex_search(line, streamCalls)) << where;
    }
  }
}

// Each folder of the product may include headers of the folders below it and of no other,
// its tests included: text/ at the bottom, then runtime/, then containers/ and textfiles/
// side by side, then driver/. Only the tests beside the code may include the tests' headers.
TEST(Startup, IncludesBetweenFoldersOnlyPointDown) {
  const std::map<std::string, std::set<std::string>> below = {
      {"text", {}},
      {"runtime", {"text"}},
      {"containers", {"runtime", "text"}},
      {"textfiles", {"runtime", "text"}},
      {"driver", {"containers", "textfiles", "runtime", "text"}},
  };
  std::set<std::filesystem::path> roots;
  for (const std::filesystem::path& file : ProductFiles()) roots.insert(file.parent_path().parent_path());
  ASSERT_EQ(roots.size(), 1u) << "the product's folders do not share one parent";
  const std::filesystem::path root = *roots.begin();
  // Which folder holds each header.
  std::map<std::string, std::string> home;
  for (const auto& [folder, unused] : below)
    for (const auto& entry : std::filesystem::directory_iterator(root / folder))
      if (entry.path().extension() == ".h") home[entry.path().filename().string()] = folder;
  ASSERT_TRUE(home.count("text.h") && home.count("main_body.h")) << "headers not found under " << root;
  // The headers of the tests, which no product file may include.
  std::set<std::string> testHeaders;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "tests"))
    if (entry.path().extension() == ".h") testHeaders.insert(entry.path().filename().string());
  ASSERT_TRUE(testHeaders.count("testkit.h")) << "the tests' headers not found under " << root / "tests";
  int checked = 0;
  for (const auto& [folder, allowed] : below) {
    for (const auto& entry : std::filesystem::directory_iterator(root / folder)) {
      const std::string extension = entry.path().extension().string();
      if (extension != ".h" && extension != ".cc") continue;
      ++checked;
      std::ifstream in(entry.path());
      int number = 0;
      for (std::string line; std::getline(in, line);) {
        ++number;
        std::smatch m;
        if (!std::regex_search(line, m, QuotedInclude)) continue;
        // A header found from the file's own folder, as the compiler finds it first: that
        // folder's own, or another's reached by a relative path.
        const std::filesystem::path near = entry.path().parent_path() / m[1].str();
        std::string from;
        if (std::filesystem::exists(near)) {
          from = std::filesystem::canonical(near).parent_path().filename().string();
          if (from == folder) continue;
        } else {
          const std::string header = std::filesystem::path(m[1].str()).filename().string();
          const bool test = entry.path().filename().string().ends_with("_test.cc");
          EXPECT_TRUE(test || !testHeaders.count(header))
              << entry.path().string() << ":" << number << ": the product includes the tests' " << m[1].str();
          auto found = home.find(header);
          if (found == home.end()) continue;  // not the product's: the test kit's, for instance
          from = found->second;
        }
        EXPECT_TRUE(allowed.count(from))
            << entry.path().string() << ":" << number << ": " << folder << "/ includes " << from << "/"
            << m[1].str();
      }
    }
  }
  EXPECT_GT(checked, 30);
}

}  // namespace
