// What ships beside the program: the manual page must name every exit code and message the
// program has, and lint clean; the completion must offer the three words and the options;
// CONTRIBUTING.md must name every folder; the install rules must put a working program and
// its documents where a Linux system looks for them, and the Debian package's changelog and
// copyright must agree with the project.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "fatal.h"
#include "testkit.h"

namespace {

namespace fs = std::filesystem;

const fs::path Source = BKSORT_SOURCE_DIR;
// The manual page as the build makes it from man/bksort.1.in, dated.
const fs::path Page = fs::path(BKSORT_BINARY_DIR) / "doc/bksort.1";

std::string ReadFile(const fs::path& path) { return testkit::ReadFile(path.string()); }

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every match of group `group` of `pattern` in `text`.
std::vector<std::string> Matches(const std::string& text, const std::string& pattern,
                                 int group = 1) {
  std::vector<std::string> found;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it)
    found.push_back((*it)[group].str());
  return found;
}

// The page's source with the escapes of its texts undone, so that a message can be looked
// up as the program prints it.
std::string PlainPage() {
  std::string page = ReadFile(Page);
  page = std::regex_replace(page, std::regex(R"(\\f[BIRP])"), "");
  page = std::regex_replace(page, std::regex(R"(\\&)"), "");
  page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
  page = std::regex_replace(page, std::regex(R"(\\\(aq)"), "'");
  return std::regex_replace(page, std::regex(R"(\\e)"), "\\");
}

// The lines of one section, from its .SH line to the next.
std::vector<std::string> Section(const std::string& page, const std::string& title) {
  std::vector<std::string> lines;
  bool inside = false;
  for (const std::string& line : Lines(page)) {
    if (line.starts_with(".SH")) {
      std::string heading = std::regex_replace(line.substr(3), std::regex(R"(^\s+"?|"?\s*$)"), "");
      inside = heading == title;
    } else if (inside) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The tagged paragraphs of a section, each as its lines joined.
std::vector<std::string> Entries(const std::vector<std::string>& section) {
  std::vector<std::string> entries;
  for (const std::string& line : section) {
    if (line == ".TP" || line == ".PP") entries.emplace_back();
    if (!entries.empty()) entries.back() += line + "\n";
  }
  return entries;
}

std::string Trim(std::string text) {
  text = std::regex_replace(text, std::regex(R"((\\r|\\n)+$)"), "");
  return std::regex_replace(text, std::regex(R"(^\s+|\s+$)"), "");
}

std::string Join(const std::set<int>& codes) {
  std::string text;
  for (int code : codes) text += (text.empty() ? "" : " ") + std::to_string(code);
  return text;
}

// The exit codes the program can end with.
std::set<int> ProgramExitCodes() {
  return std::set<int>(bk::ExitCodes.begin(), bk::ExitCodes.end());
}

// The codes an entry of EXIT STATUS is headed by (.TQ adds one to the entry's .TP).
std::vector<int> EntryCodes(const std::string& entry) {
  std::vector<int> codes;
  for (const std::string& code : Matches(entry, R"((?:^|\n)\.T[PQ]\n\.B (\d+)\n)"))
    codes.push_back(std::stoi(code));
  return codes;
}

TEST(ManualPage, ExitStatusListsExactlyTheCodesOfTheProgram) {
  std::set<int> listed;
  for (const std::string& entry : Entries(Section(PlainPage(), "EXIT STATUS")))
    for (int code : EntryCodes(entry)) listed.insert(code);
  std::set<int> program = ProgramExitCodes();
  EXPECT_GE(program.size(), 15u) << "the codes were not found in the sources";
  EXPECT_EQ(Join(listed), Join(program));
}

// Every message the program can print: the lines of the table of exit codes, the report's
// lines on standard error, the exceptions' lines, and the progress lines of a complete run.
std::vector<std::string> ProgramMessages() {
  std::vector<std::string> messages;
  for (const bk::ExitStatus& status : bk::ExitStatuses) {
    for (std::string_view message : status.messages)
      if (!message.empty()) messages.emplace_back(message);
    if (status.exception) {
      char line[64];
      std::snprintf(line, sizeof line, "%s%*d%s", bk::ExceptionStart, bk::ExceptionCodeWidth,
                    status.code, bk::ModuleExceptionEnd);
      messages.push_back(Trim(line));
    }
  }
  for (const char* text :
       {bk::ReportCreatedLine, bk::ReportNotCreatedLine, bk::ExceptionStart, bk::ExceptionEnd})
    messages.push_back(Trim(text));
  for (const std::string& line :
       Lines(std::regex_replace(testkit::FullTranscript(), std::regex("\r| \b"), "")))
    if (!line.empty()) messages.push_back(line);
  return messages;
}

// --help lists every code of the table, each on a line of its own with its summary.
TEST(Help, ListsEveryExitCodeOfTheTable) {
  testkit::ScratchDir dir;
  const testkit::RunResult r = testkit::RunBksort(dir, {"--help"});
  ASSERT_EQ(r.exitCode, 0);
  for (const bk::ExitStatus& status : bk::ExitStatuses) {
    char line[80];
    std::snprintf(line, sizeof line, "\n  %-5d%.*s\n", status.code,
                  static_cast<int>(status.summary.size()), status.summary.data());
    EXPECT_TRUE(Contains(r.out, line)) << line << "in\n" << r.out;
  }
}

// The text of a README section, from its "## " heading to the next, on one line.
std::string ReadmeSection(const std::string& heading) {
  std::string text;
  bool inside = false;
  for (const std::string& line : Lines(ReadFile(Source / "README.md"))) {
    if (line.starts_with("## ")) inside = line == "## " + heading;
    if (inside) text += line + " ";
  }
  return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

// The program's codes among those a list such as "16, 146, 148 and 160 to 175" names.
std::set<int> ListedCodes(const std::string& list) {
  const std::set<int> program = ProgramExitCodes();
  std::set<int> listed;
  const std::regex range(R"((\d+)(?: to (\d+))?)");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), range);
       it != std::sregex_iterator(); ++it) {
    const int first = std::stoi((*it)[1].str());
    const int last = (*it)[2].matched ? std::stoi((*it)[2].str()) : first;
    for (int code : program)
      if (code >= first && code <= last) listed.insert(code);
  }
  return listed;
}

// Which failures write the report, in the words of --help, the README and the manual page,
// all from the table: the codes below its first fatal code write none, every one from it up
// writes one.
TEST(ExitStatus, HelpReadmeAndPageSayWhichFailuresWriteTheReport) {
  std::vector<int> unreported;
  std::set<int> reported;
  for (const bk::ExitStatus& status : bk::ExitStatuses) {
    if (status.code != 0 && status.code < bk::FirstFatalCode) unreported.push_back(status.code);
    if (status.code >= bk::FirstFatalCode) reported.insert(status.code);
  }
  ASSERT_GE(unreported.size(), 2u);
  std::string list;
  for (std::size_t i = 0; i < unreported.size(); ++i)
    list += (i == 0                       ? ""
             : i + 1 == unreported.size() ? " and "
                                          : ", ") +
            std::to_string(unreported[i]);
  const std::string without = list + " are failures without a report";

  testkit::ScratchDir dir;
  const testkit::RunResult help = testkit::RunBksort(dir, {"--help"});
  EXPECT_TRUE(Contains(help.out, "\nCodes " + without + ";\ncodes from " +
                                     std::to_string(bk::FirstFatalCode) +
                                     " up are failures reported in ERRORINF.$$$.\n"))
      << help.out;

  const std::string readme = ReadmeSection("Exit status");
  EXPECT_TRUE(Contains(readme, "The codes " + without + ".")) << readme;
  std::smatch fatal;
  ASSERT_TRUE(
      std::regex_search(readme, fatal, std::regex("The codes ([0-9a-z, ]+) are fatal errors")));
  EXPECT_EQ(Join(ListedCodes(fatal[1].str())), Join(reported)) << fatal[0];

  std::string page;
  for (const std::string& line : Section(PlainPage(), "EXIT STATUS")) page += line + " ";
  EXPECT_TRUE(Contains(page, "Codes " + without + ".")) << page;
  ASSERT_TRUE(std::regex_search(page, fatal, std::regex(R"(A fatal error \(([^)]+)\))")));
  EXPECT_EQ(Join(ListedCodes(fatal[1].str())), Join(reported)) << fatal[0];
}

TEST(ManualPage, NamesEveryMessageOfTheProgram) {
  const std::string page = PlainPage();
  const std::vector<std::string> messages = ProgramMessages();
  ASSERT_GE(messages.size(), 15u) << "the messages were not found in the sources";
  for (const std::string& message : messages) EXPECT_TRUE(Contains(page, message)) << message;
}

// Each failed file operation of the program: the message as shown (a report made on a
// handle has no name, so its label runs straight into the period) and the exit code it ends with.
struct FileError {
  std::string shown;
  int code;
};
std::vector<FileError> ProgramFileErrors() {
  std::vector<FileError> errors;
  for (const bk::ExitStatus& status : bk::ExitStatuses) {
    if (!status.operation) continue;
    const bk::IoOperationName& operation = bk::exitcodes::Operation(*status.operation);
    std::string label(operation.label);
    errors.push_back(
        {operation.named ? Trim(label) : Trim(label + ". Dos Error Code "), status.code});
  }
  return errors;
}

// Each failed file operation's message stands under the exit code it ends with.
TEST(ManualPage, DescribesEachFileErrorWithItsExitCode) {
  const std::vector<std::string> entries = Entries(Section(PlainPage(), "EXIT STATUS"));
  const std::vector<FileError> errors = ProgramFileErrors();
  EXPECT_GE(errors.size(), 10u);
  for (const FileError& error : errors) {
    bool described = false;
    for (const std::string& entry : entries) {
      const std::vector<int> codes = EntryCodes(entry);
      described |= Contains(entry, error.shown) &&
                   std::find(codes.begin(), codes.end(), error.code) != codes.end();
    }
    EXPECT_TRUE(described) << error.shown << " with exit code " << error.code;
  }
}

// The README tells a user the same: its table of exit codes has exactly the program's codes,
// it names every message, and each failed file operation's message stands in the row of
// its exit code.
TEST(Readme, ListsEveryExitCodeAndMessageOfTheProgram) {
  const std::string readme = ReadFile(Source / "README.md");
  std::set<int> listed;
  std::map<int, std::string> rows;
  bool inside = false;
  for (const std::string& line : Lines(readme)) {
    if (line.starts_with("## ")) inside = line == "## Exit status";
    std::smatch m;
    if (inside && std::regex_search(line, m, std::regex(R"(^\| ([0-9, ]+) \|)")))
      for (const std::string& code : Matches(m[1].str(), R"((\d+))")) {
        listed.insert(std::stoi(code));
        rows[std::stoi(code)] += line;
      }
  }
  EXPECT_EQ(Join(listed), Join(ProgramExitCodes()));
  const std::vector<std::string> messages = ProgramMessages();
  ASSERT_GE(messages.size(), 15u) << "the messages were not found in the sources";
  for (const std::string& message : messages) EXPECT_TRUE(Contains(readme, message)) << message;
  const std::vector<FileError> errors = ProgramFileErrors();
  EXPECT_GE(errors.size(), 10u);
  for (const FileError& error : errors)
    EXPECT_TRUE(Contains(rows[error.code], "`" + error.shown))
        << error.shown << " with exit code " << error.code;
}

// After a failed run, the README's table for people says for every exit code of the program
// what it means for the two books and what to do next.
TEST(Readme, SaysForEveryExitCodeWhatItMeansForTheBooks) {
  const std::string readme = ReadFile(Source / "README.md");
  std::set<int> listed;
  bool inside = false;
  for (const std::string& line : Lines(readme)) {
    if (line.starts_with("#"))
      inside = line == "### What each code means for the books, and what to do";
    std::smatch m;
    if (inside && std::regex_search(line, m, std::regex(R"(^\| ([0-9, ]+)[^|]*\|[^|]+\|[^|]+\|$)")))
      for (const std::string& code : Matches(m[1].str(), R"((\d+))"))
        listed.insert(std::stoi(code));
  }
  EXPECT_EQ(Join(listed), Join(ProgramExitCodes()));
}

// The cells of the rows of a README table under `heading` (a "## " or "### " line) whose first
// cell is `first` or begins with it and a space.
std::vector<std::vector<std::string>> ReadmeRows(const std::string& heading,
                                                 const std::string& first) {
  std::vector<std::vector<std::string>> rows;
  bool inside = false;
  for (const std::string& line : Lines(ReadFile(Source / "README.md"))) {
    if (line.starts_with("#")) inside = line == heading;
    if (!inside || !line.starts_with("| ")) continue;
    std::vector<std::string> cells;
    std::istringstream in(line.substr(1));
    for (std::string cell; std::getline(in, cell, '|');) cells.push_back(Trim(cell));
    if (!cells.empty() && (cells[0] == first || cells[0].starts_with(first + " ")))
      rows.push_back(cells);
  }
  return rows;
}

// For the codes whose steps depend on the system's error number, the table for people gives
// steps for every number the exit status table names with the code.
TEST(Readme, GivesStepsForEveryErrorNumberItNamesWithACode) {
  for (int code : {163, 165, 175}) {
    const auto meaning = ReadmeRows("## Exit status", std::to_string(code));
    ASSERT_EQ(meaning.size(), 1u) << code;
    std::string steps;
    for (const auto& row :
         ReadmeRows("### What each code means for the books, and what to do", std::to_string(code)))
      for (const std::string& cell : row) steps += cell + " ";
    const std::vector<std::string> numbers = Matches(meaning[0].at(1), R"(\b(\d+)\b)");
    EXPECT_FALSE(numbers.empty()) << code;
    for (const std::string& number : numbers)
      EXPECT_TRUE(std::regex_search(steps, std::regex("(with|or|,) " + number + "\\b")))
          << code << " with " << number << ": no steps in " << steps;
  }
}

// A contributor finds every folder of the tree in CONTRIBUTING.md's layout table.
TEST(Contributing, LayoutNamesEveryFolder) {
  const std::string guide = ReadFile(Source / "CONTRIBUTING.md");
  int folders = 0;
  for (const auto& entry : fs::directory_iterator(Source)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_directory() || name == ".git" || name.starts_with("build")) continue;
    if (fs::exists(entry.path() / "CMakeCache.txt") ||
        fs::equivalent(entry.path(), BKSORT_BINARY_DIR))
      continue;
    ++folders;
    EXPECT_TRUE(Contains(guide, "\n| `" + name + "/` |")) << name;
  }
  EXPECT_GE(folders, 10);
}

// Every package that CI installs is on an install line of CONTRIBUTING.md, so a contributor who
// follows it can run what CI runs.
TEST(Contributing, InstallLinesNameEveryPackageOfCi) {
  std::set<std::string> named;
  for (const std::string& line : Lines(ReadFile(Source / "CONTRIBUTING.md"))) {
    const std::string start = "    sudo apt-get install ";
    if (!line.starts_with(start)) continue;
    std::istringstream words(line.substr(start.size()));
    for (std::string word; words >> word;) named.insert(word);
  }
  ASSERT_GE(named.size(), 10u) << "no install lines in CONTRIBUTING.md";
  int listed = 0;
  for (const auto& entry : fs::directory_iterator(Source / ".ci/packages")) {
    std::istringstream lines(ReadFile(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line.substr(0, line.find('#')));
      for (std::string package; words >> package; ++listed)
        EXPECT_TRUE(named.count(package))
            << package << " of " << entry.path() << " is on no install line";
    }
  }
  EXPECT_GE(listed, 10);
}

bool OnPath(const std::string& program) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

struct Linter {
  const char* name;
  std::vector<std::string> argv;  // the page's path follows
};
void PrintTo(const Linter& linter, std::ostream* out) { *out << linter.name; }

class ManualPageLint : public testing::TestWithParam<Linter> {};

// Each linter that is installed checks the page; one that is missing says so.
TEST_P(ManualPageLint, LintsClean) {
  const Linter& linter = GetParam();
  if (!OnPath(linter.name)) GTEST_SKIP() << linter.name << " is not installed";
  std::vector<std::string> argv = linter.argv;
  argv.push_back(Page.string());
  testkit::ScratchDir dir;
  testkit::RunResult r = testkit::RunProgram(dir, argv);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out + r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Linters, ManualPageLint,
                         testing::Values(Linter{"groff", {"groff", "-man", "-ww", "-z"}},
                                         Linter{"mandoc", {"mandoc", "-Tlint"}}),
                         [](const testing::TestParamInfo<Linter>& info) {
                           return std::string(info.param.name);
                         });

struct CompletionCase {
  std::vector<std::string> words;  // the command line, the word being completed last
  std::string offered;
};

TEST(Completion, OffersTheThreeWordsAndTheOptionsForTheFirstArgumentOnly) {
  const CompletionCase cases[] = {
      {{"bksort", ""}, "email alias name"},
      {{"bksort", "e"}, "email"},
      {{"bksort", "NA"}, "name"},  // the program takes any letter case
      {{"bksort", "alias"}, "alias"},
      {{"bksort", "x"}, ""},
      {{"bksort", "name", ""}, ""},  // a second word is ignored by the program
      {{"bksort", "-"}, "-h --help --version"},
      {{"bksort", "--v"}, "--version"},
      {{"bksort", "--H"}, ""},  // the options are taken in lower case only
      {{"bksort", "name", "--"}, ""},
  };
  testkit::ScratchDir dir;
  for (const CompletionCase& c : cases) {
    std::string words;
    for (const std::string& w : c.words) words += " '" + w + "'";
    std::string script = "source '" + (Source / "completion/bksort.bash").string() +
                         "' && complete -p bksort >/dev/null && COMP_WORDS=(" + words +
                         ") && COMP_CWORD=" + std::to_string(c.words.size() - 1) +
                         " && _bksort && echo -n \"${COMPREPLY[*]}\"";
    testkit::RunResult r = testkit::RunProgram(dir, {"bash", "--norc", "-c", script});
    EXPECT_EQ(r.exitCode, 0) << words << r.err;
    EXPECT_EQ(r.out, c.offered) << words;
  }
}

// The demo works in a new directory of its own and reports the program's real exit code.
TEST(Demo, KeepsWhatItDidNotMakeAndEndsWithTheProgramsExitCode) {
  const std::string demo = (Source / "examples/demo.sh").string();
  testkit::ScratchDir dir;
  // Files of the user's own, one of them named like an address book.
  dir.Write("mine", "keep me\n");
  dir.Write("ADDR.DB", "not an example\r\n");
  testkit::RunResult r = testkit::RunProgram(
      dir, {"env", "BKSORT=" + testkit::BksortPath(), "sh", demo, dir.path(), "name"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "(exit code 0)")) << r.out;
  std::map<std::string, std::string> files = dir.Files();
  EXPECT_EQ(files["mine"], "keep me\n");
  EXPECT_EQ(files["ADDR.DB"], "not an example\r\n");
  ASSERT_EQ(files.size(), 3u);
  auto made = files.lower_bound("bksort-demo.");
  ASSERT_TRUE(made != files.end() && made->first.starts_with("bksort-demo.")) << r.out;
  const std::string scratch = made->first;
  EXPECT_TRUE(Contains(r.out, "== scratch directory: " + (dir / scratch) + " ==")) << r.out;
  EXPECT_EQ(ReadFile(fs::path(dir / scratch) / "ADDR.BAK"), ReadFile(Source / "examples/ADDR.DB"));
  // Its last lines: where the program is and how to run it on one's own books.
  const std::string program = testkit::BksortPath();
  EXPECT_TRUE(r.out.ends_with("\n== the program: " + program +
                              " ==\n"
                              "To sort your own books, run it in the directory that holds ADDR.DB "
                              "and BOOKS.DB\n"
                              "(it keeps the books as they were as ADDR.BAK and BOOKS.BAK):\n"
                              "  cd DIRECTORY && " +
                              program + " [alias|email|name]\n"))
      << r.out;

  // A program that fails: its code is shown and is the demo's own.
  testkit::RunResult failed =
      testkit::RunProgram(dir, {"env", "BKSORT=false", "sh", demo, dir.path()});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_TRUE(Contains(failed.out, "(exit code 1)")) << failed.out;
  EXPECT_EQ(dir.Read("mine"), "keep me\n");

  // No program, a BKSORT that names none, or no such directory: one line of usage, and
  // nothing made.
  const std::string usage = "usage: BKSORT=path/to/bksort demo.sh [DIRECTORY [alias|email|name]]\n";
  const std::vector<std::string> wrong[] = {
      {"env", "-u", "BKSORT", "sh", demo, dir.path()},
      {"env", "BKSORT=" + (dir / "missing/bksort"), "sh", demo, dir.path()},
      {"env", "BKSORT=" + dir.path(), "sh", demo, dir.path()},
      {"env", "BKSORT=no-such-program-on-path", "sh", demo, dir.path()},
      {"env", "BKSORT=" + testkit::BksortPath(), "sh", demo, dir / "missing"},
  };
  for (const std::vector<std::string>& argv : wrong) {
    testkit::RunResult r = testkit::RunProgram(dir, argv);
    EXPECT_EQ(r.exitCode, 2) << argv[1] << " " << argv.back();
    EXPECT_EQ(r.out + r.err, usage) << argv[1] << " " << argv.back();
  }
  EXPECT_EQ(dir.Files().size(), 4u);
}

// The package is made with the version of the project: the top entry of debian/changelog
// names the version of project() in CMakeLists.txt.
TEST(DebianPackage, ChangelogNamesTheVersionOfTheProject) {
  const std::vector<std::string> project =
      Matches(ReadFile(Source / "CMakeLists.txt"), R"(project\(bksort VERSION (\d+\.\d+\.\d+))");
  ASSERT_EQ(project.size(), 1u);
  const std::string changelog = ReadFile(Source / "debian/changelog");
  std::smatch top;
  ASSERT_TRUE(
      std::regex_search(changelog, top, std::regex(R"(^bksort \(([^)]+)\) \w+; urgency=\w+\n)")))
      << changelog;
  EXPECT_EQ(top[1].str(), project[0]);
}

// debian/copyright is in Debian's machine-readable form, and its licence text is that of
// LICENSE, line for line, its blank lines written as " .".
TEST(DebianPackage, CopyrightCarriesTheLicenceOfTheProject) {
  const std::string copyright = ReadFile(Source / "debian/copyright");
  EXPECT_TRUE(copyright.starts_with(
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
  const std::string licence = ReadFile(Source / "LICENSE");
  const std::string holder = "Copyright (c) 2026 The bksort developers\n";
  ASSERT_TRUE(Contains(licence, holder));
  EXPECT_TRUE(
      Contains(copyright, "\nFiles: *\nCopyright: 2026 The bksort developers\nLicense: Expat\n"))
      << copyright;
  std::string text;
  for (const std::string& line : Lines(licence.substr(licence.find(holder) + holder.size() + 1)))
    text += line.empty() ? " .\n" : " " + line + "\n";
  EXPECT_TRUE(copyright.ends_with("\nLicense: Expat\n" + text)) << copyright;
}

// The lines of the example ADDR.DB, in the order of the name field.
std::string ExamplesSortedByName(const std::string& book) {
  std::string sorted;
  for (const char* start : {"al.green", "ann.baker", "Carl.Jones", "eve.stone", "dana.white",
                            "sam.lee", "bob.smith", "zoe.adams"}) {
    std::size_t at = book.find(start);
    sorted += book.substr(at, book.find("\r\n", at) + 2 - at);
  }
  return sorted;
}

TEST(Install, PutsAWorkingProgramAndItsDocumentsInPlace) {
  testkit::ScratchDir prefix;
  testkit::RunResult install = testkit::RunProgram(
      prefix, {CMAKE_PATH, "--install", BKSORT_BINARY_DIR, "--prefix", prefix.path()});
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;

  // The package's changelog and licence are the project's own (debian/), installed as they are;
  // debhelper compresses them in the package.
  const std::pair<const char*, const char*> shipped[] = {
      {"share/bash-completion/completions/bksort", "completion/bksort.bash"},
      {"share/doc/bksort/changelog", "debian/changelog"},
      {"share/doc/bksort/copyright", "debian/copyright"},
      {"share/doc/bksort/examples/ADDR.DB", "examples/ADDR.DB"},
      {"share/doc/bksort/examples/BOOKS.DB", "examples/BOOKS.DB"},
      {"share/doc/bksort/examples/demo.sh", "examples/demo.sh"},
  };
  for (const auto& [installed, source] : shipped)
    EXPECT_EQ(ReadFile(prefix / installed), ReadFile(Source / source)) << installed;
  // The README's part for users: all of it up to where building from source begins.
  const std::string readme = ReadFile(Source / "README.md");
  const std::string userPart = ReadFile(prefix / "share/doc/bksort/README.md");
  EXPECT_TRUE(readme.starts_with(userPart) && Contains(userPart, "\n## Exit status\n"))
      << userPart.substr(0, 200);
  EXPECT_FALSE(Contains(userPart, "## From source"))
      << "the installed README holds only the user's part";
  EXPECT_TRUE(Contains(readme, "\n## From source\n"));
  // The manual page as the build made it, dated by the build, not by hand.
  const std::string page = ReadFile(prefix / "share/man/man1/bksort.1");
  EXPECT_EQ(page, ReadFile(Page));
  EXPECT_TRUE(std::regex_search(
      page, std::regex(R"(^\.TH BKSORT 1 \d{4}-\d\d-\d\d "bksort \d+\.\d+\.\d+")")))
      << page.substr(0, 80);

  const std::string program = prefix / "bin/bksort";
  ASSERT_EQ(::access(program.c_str(), X_OK), 0);
  EXPECT_EQ(::access((prefix / "share/doc/bksort/examples/demo.sh").c_str(), X_OK), 0);

  testkit::ScratchDir work;
  const std::string addr = ReadFile(prefix / "share/doc/bksort/examples/ADDR.DB");
  const std::string books = ReadFile(prefix / "share/doc/bksort/examples/BOOKS.DB");
  work.Write("ADDR.DB", addr);
  work.Write("BOOKS.DB", books);
  testkit::RunResult r = testkit::RunProgram(work, {program, "name"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, testkit::FullTranscript());
  EXPECT_EQ(testkit::Visible(work.Read("ADDR.DB")), testkit::Visible(ExamplesSortedByName(addr)));
  EXPECT_EQ(work.Read("BOOKS.DB"),
            "family\xDERelatives\r\nFriends\xDEPeople we know\r\n"
            "Work\xDE"
            "Colleagues and clients\r\n");
  EXPECT_EQ(work.Read("ADDR.BAK"), addr);
  EXPECT_EQ(work.Read("BOOKS.BAK"), books);
}

// The program needs no C++ runtime: the one library it names is the C library. A sanitizer's
// runtime needs the C++ runtime, and a sanitized build links it as usual.
TEST(Install, TheProgramNeedsTheCLibraryAlone) {
  if (BKSORT_SANITIZED) GTEST_SKIP() << "a sanitized build links the sanitizers' runtimes";
  if (!OnPath("objdump")) GTEST_SKIP() << "objdump is not installed";
  testkit::ScratchDir dir;
  const testkit::RunResult r = testkit::RunProgram(dir, {"objdump", "-p", testkit::BksortPath()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string needed;
  for (const std::string& library : Matches(r.out, R"(\n\s*NEEDED\s+(\S+))"))
    needed += (needed.empty() ? "" : " ") + library;
  EXPECT_EQ(needed, "libc.so.6");
}

// Two builds of one commit, from sources in two places and into two build directories, give
// the same installed program byte for byte: no path and no time is stamped into it.
TEST(Install, TwoBuildsInTwoPlacesGiveTheSameProgram) {
  testkit::ScratchDir first, second;
  std::string programs[2];
  int n = 0;
  for (const std::string& top : {first.path(), second.path() + "/a/longer/path"}) {
    const fs::path source = fs::path(top) / "src";
    fs::create_directories(source);
    for (const auto& entry : fs::directory_iterator(Source)) {
      const std::string name = entry.path().filename().string();
      if (name == ".git" || name == "build" || fs::exists(entry.path() / "CMakeCache.txt"))
        continue;
      if (fs::equivalent(entry.path(), BKSORT_BINARY_DIR)) continue;
      fs::copy(entry.path(), source / name, fs::copy_options::recursive);
    }
    const std::string build = top + "/build";
    const std::vector<std::vector<std::string>> steps = {
        {CMAKE_PATH, "-S", source.string(), "-B", build, "-DCMAKE_BUILD_TYPE=" BKSORT_BUILD_TYPE,
         "-DCMAKE_CXX_COMPILER=" BKSORT_CXX_COMPILER, "-DBKSORT_TESTS=OFF"},
        {CMAKE_PATH, "--build", build, "--parallel", "4", "--target", "bksort"},
        {CMAKE_PATH, "--install", build, "--prefix", top + "/prefix"},
    };
    for (const std::vector<std::string>& step : steps) {
      testkit::RunOptions options;
      options.timeoutSeconds = 300;
      testkit::RunResult r = testkit::RunProgram(first, step, options);
      ASSERT_EQ(r.exitCode, 0) << step[1] << "\n" << r.out << r.err;
    }
    programs[n++] = ReadFile(top + "/prefix/bin/bksort");
  }
  ASSERT_FALSE(programs[0].empty());
  EXPECT_TRUE(programs[0] == programs[1]) << "the two builds differ";
  for (const std::string& place : {first.path(), second.path()})
    EXPECT_FALSE(Contains(programs[1], place)) << place;
}

}  // namespace
