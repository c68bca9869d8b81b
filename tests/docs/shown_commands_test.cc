// The commands that the documents show with their output: each block of them runs as one
// shell session, with the built bksort first on PATH, in a scratch directory that holds a copy
// of the example books, and must print what the document shows (carriage returns and the
// console start left out, as a terminal shows them).
//
// A block is shown as `$ command` lines, each followed by its output; a line `> ...` goes on
// with the command above it. In Markdown such a block is a fenced one whose first line starts
// with "$ "; in the manual page, an .EX block of the EXAMPLES section that does. A block of
// commands without "$ " is shown only, never run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

namespace fs = std::filesystem;

const fs::path Source = BKSORT_SOURCE_DIR;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Session {
  int line = 0;  // where the block starts in its document
  std::string script;
  std::string shown;  // the output the document shows
};

// The commands and output of one block's lines.
Session Read(int line, const std::vector<std::string>& block) {
  Session session;
  session.line = line;
  for (const std::string& text : block) {
    if (text.starts_with("$ ")) {
      session.script += text.substr(2) + "\n";
    } else if (text.starts_with("> ")) {
      session.script += text.substr(2) + "\n";
    } else {
      session.shown += text + "\n";
    }
  }
  return session;
}

std::vector<Session> MarkdownSessions(const std::string& text) {
  std::vector<Session> sessions;
  std::vector<std::string> block;
  int start = 0, number = 0;
  bool inside = false;
  for (const std::string& line : Lines(text)) {
    ++number;
    if (line.starts_with("```")) {
      if (inside && !block.empty() && block[0].starts_with("$ "))
        sessions.push_back(Read(start, block));
      inside = !inside;
      block.clear();
      start = number;
    } else if (inside) {
      block.push_back(line);
    }
  }
  return sessions;
}

// The text of an example as the page shows it.
std::string Unescape(std::string line) {
  const std::pair<const char*, const char*> escapes[] = {
      {R"(\\-)", "-"}, {R"(\\\(aq)", "'"}, {R"(\\\(dq)", "\""}, {R"(\\&)", ""}, {R"(\\e)", "\\"},
  };
  for (const auto& [escape, plain] : escapes)
    line = std::regex_replace(line, std::regex(escape), plain);
  return line;
}

std::vector<Session> ManualPageSessions(const std::string& page) {
  std::vector<Session> sessions;
  std::vector<std::string> block;
  int start = 0, number = 0;
  bool examples = false, inside = false;
  for (const std::string& line : Lines(page)) {
    ++number;
    if (line.starts_with(".SH")) examples = line == ".SH EXAMPLES";
    if (!examples) continue;
    if (line == ".EX") {
      inside = true;
      block.clear();
      start = number;
    } else if (line == ".EE") {
      inside = false;
      if (!block.empty() && block[0].starts_with("$ ")) sessions.push_back(Read(start, block));
    } else if (inside) {
      block.push_back(Unescape(line));
    }
  }
  return sessions;
}

// What a terminal shows of the output: no carriage returns, no space-and-backspace.
std::string AsShown(std::string out) {
  out = std::regex_replace(out, std::regex("\r"), "");
  return std::regex_replace(out, std::regex(" \b"), "");
}

std::string RunSession(const Session& session) {
  testkit::ScratchDir dir;
  for (const char* book : {"ADDR.DB", "BOOKS.DB"})
    dir.Write(book, ReadFile(Source / "examples" / book));
  const std::string path = fs::path(testkit::BksortPath()).parent_path().string() + ":" +
                           (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
  testkit::RunResult r =
      testkit::RunProgram(dir, {"env", "PATH=" + path, "bash", "--norc", "--noprofile", "-c",
                                "exec 2>&1\n" + session.script});
  return AsShown(r.out + r.err);
}

struct Document {
  const char* path;
  std::vector<Session> (*sessions)(const std::string&);
  std::size_t atLeast;  // blocks the document is known to show
};
void PrintTo(const Document& document, std::ostream* out) { *out << document.path; }

// Whether the program under test carries line information, which the addr2line example needs:
// a build without debug information (plain Release) cannot name a source line at all.
bool HasLineInformation() {
  testkit::ScratchDir dir;
  const testkit::RunResult r =
      testkit::RunProgram(dir, {"readelf", "-S", "--wide", testkit::BksortPath()});
  return r.out.find(".debug_line") != std::string::npos;
}

class ShownCommands : public testing::TestWithParam<Document> {};

TEST_P(ShownCommands, PrintWhatTheDocumentShows) {
  const Document& document = GetParam();
  const std::vector<Session> sessions = document.sessions(ReadFile(Source / document.path));
  EXPECT_GE(sessions.size(), document.atLeast) << "the shown commands were not found";
  const bool lines = HasLineInformation();
  for (const Session& session : sessions) {
    if (!lines && session.script.find("addr2line") != std::string::npos) {
      std::cout << document.path << ":" << session.line
                << ": not run: the program has no line information for addr2line\n";
      continue;
    }
    EXPECT_EQ(RunSession(session), session.shown) << document.path << ":" << session.line << "\n"
                                                  << session.script;
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, ShownCommands,
                         testing::Values(Document{"README.md", MarkdownSessions, 4},
                                         Document{"CONTRIBUTING.md", MarkdownSessions, 1},
                                         Document{"man/bksort.1.in", ManualPageSessions, 2}),
                         [](const testing::TestParamInfo<Document>& info) {
                           return std::regex_replace(info.param.path, std::regex("[^A-Za-z0-9]"),
                                                     "_");
                         });

// CONTRIBUTING's line that runs a fuzz target, for every target of the fuzz build and briefly:
// it runs from the checkout as shown, keeps the seed corpus as it is, and leaves no scratch
// directory behind.
TEST(ShownCommands, TheFuzzCommandRunsAsShown) {
  const fs::path targets = Source / "build/fuzz/fuzz/targets.txt";
  if (!fs::exists(targets))
    GTEST_SKIP() << "no fuzz build in " << targets.parent_path().parent_path()
                 << " (cmake --preset fuzz && cmake --build --preset fuzz)";
  std::string shown;
  for (const std::string& line : Lines(ReadFile(Source / "CONTRIBUTING.md")))
    if (line.find("_fuzz -max_total_time=") != std::string::npos)
      shown = line.substr(line.find_first_not_of(' '));
  ASSERT_FALSE(shown.empty()) << "CONTRIBUTING.md shows no fuzz command";
  const testkit::ScratchDir temporary;
  for (const std::string& target : Lines(ReadFile(targets))) {
    if (target.empty()) continue;
    const std::string command =
        std::regex_replace(std::regex_replace(shown, std::regex("NAME"), target),
                           std::regex("-max_total_time=\\d+"), "-runs=300");
    auto seeds = [&] {
      std::map<std::string, std::string> files;
      for (const auto& entry : fs::directory_iterator(Source / "fuzz/corpus" / target))
        files[entry.path().filename().string()] = ReadFile(entry.path());
      return files;
    };
    const auto before = seeds();
    const testkit::RunResult r = testkit::RunProgram(
        Source.string(), {"env", "TMPDIR=" + temporary.path(), "bash", "-c", command});
    EXPECT_EQ(r.exitCode, 0) << command << "\n"
                             << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    EXPECT_EQ(seeds(), before) << command << ": the seed corpus changed";
    EXPECT_TRUE(fs::is_empty(temporary.path())) << command << " left its scratch directory";
  }
}

// .ci/run needs root, and as another user it stops at once with the line CONTRIBUTING shows.
TEST(CiRun, AsAnotherUserStopsWithTheLineContributingShows) {
  std::string shown;
  for (const std::string& line : Lines(ReadFile(Source / "CONTRIBUTING.md")))
    if (line.starts_with("    .ci/run: ")) shown = line.substr(4) + "\n";
  ASSERT_FALSE(shown.empty()) << "CONTRIBUTING.md shows no line of .ci/run";
  testkit::RunOptions options;
  if (::geteuid() == 0) {
    options.user = testkit::UnprivilegedUser();
    if (!options.user) GTEST_SKIP() << "runs as root, and the system has no other user to run as";
  }
  // From /, which every user may enter; the script stops before it looks anywhere.
  const testkit::RunResult r =
      testkit::RunProgram("/", {"bash", (Source / ".ci/run").string()}, options);
  if (options.user && r.exitCode != 1 && r.err.find("Permission denied") != std::string::npos)
    GTEST_SKIP() << "user " << options.user->uid << " cannot read this checkout's .ci/run";
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out + r.err, shown);
}

// A shown output that no longer matches is caught: one byte changed in the README's first
// block fails it.
TEST(ShownCommandsCheck, CatchesAChangedOutput) {
  std::vector<Session> sessions = MarkdownSessions(ReadFile(Source / "README.md"));
  ASSERT_FALSE(sessions.empty());
  Session changed = sessions[0];
  ASSERT_FALSE(changed.shown.empty());
  changed.shown[changed.shown.size() / 2] ^= 1;
  EXPECT_NE(RunSession(changed), changed.shown);
}

// The lines of the help that the program prints.
std::vector<std::string> HelpLines() {
  testkit::ScratchDir dir;
  testkit::RunResult r = testkit::RunProgram(dir, {testkit::BksortPath(), "--help"});
  EXPECT_EQ(r.exitCode, 0);
  return Lines(r.out);
}

// README's first screen tells a newcomer what bksort does, how to run it (the usage lines of
// --help) and the two commands for a clone of the source, before anything on packages.
TEST(FirstScreen, HoldsTheUsageAndTheTwoCommandsBeforeThePackage) {
  std::vector<std::string> lines = Lines(ReadFile(Source / "README.md"));
  lines.resize(std::min<std::size_t>(lines.size(), 40));
  std::string screen;
  for (const std::string& line : lines) screen += line + "\n";
  const std::vector<std::string> help = HelpLines();
  ASSERT_GE(help.size(), 2u);
  const std::string shown[] = {help[0].substr(help[0].find("bksort")),
                               help[1].substr(help[1].find("bksort")),
                               "cmake --workflow --preset demo", "cmake --workflow --preset test"};
  const std::size_t package = screen.find("dpkg-buildpackage");
  for (const std::string& command : shown) {
    std::size_t at = screen.find("\n    " + command + "\n");
    EXPECT_NE(at, std::string::npos) << command << " is not shown in the first 40 lines";
    EXPECT_LT(at, package) << command << " comes after the package";
  }
}

// Where bugs go, in the same words in --help, the README and the manual page.
TEST(BugReports, GoWhereTheHelpSays) {
  std::string line;
  for (const std::string& l : HelpLines())
    if (l.starts_with("Report bugs")) line = l;
  ASSERT_FALSE(line.empty()) << "--help does not say where bugs go";
  EXPECT_NE(ReadFile(Source / "README.md").find("\n" + line + "\n"), std::string::npos);
  const std::vector<std::string> page = Lines(ReadFile(Source / "man/bksort.1.in"));
  auto section = std::find(page.begin(), page.end(), ".SH REPORTING BUGS");
  ASSERT_NE(section, page.end());
  ASSERT_NE(section + 1, page.end());
  EXPECT_EQ(Unescape(section[1]), line);
}

}  // namespace
