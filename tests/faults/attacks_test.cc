// What a careless program or another user may leave under a new book's name before a run:
// whatever it is, the run either settles it without losing a line or refuses and leaves every
// file as it found it, and a plain run after it loses nothing either.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fault_kit.h"

namespace faults {
namespace {

using testkit::ReadFile;
using testkit::RunBksort;
using testkit::RunResult;
using testkit::ScratchDir;
using testkit::Visible;
using testkit::WriteFile;

const std::vector<std::string> Old = {
    "Zeta\xDE"
    "1",
    "Alpha\xDE"
    "2",
    "Mid\xDE"
    "3"};
const std::vector<std::string> Previous = {
    "Gone\xDE"
    "9"};

// Every line of `lines` is in one of the files named.
std::vector<std::string> Missing(const ScratchDir& dir, const std::vector<std::string>& lines,
                                 const std::vector<std::string>& names) {
  std::string all;
  for (const std::string& name : names) all += ReadFile(dir / name);
  std::vector<std::string> missing;
  for (const std::string& line : lines)
    if (all.find(line + "\r\n") == std::string::npos) missing.push_back(Visible(line));
  return missing;
}

struct Planted {
  const char* what;
  std::function<void(const ScratchDir&)> plant;
  int exitCode;      // of the first run
  bool newBookKept;  // ADDR.NEW is still there after it
};

void Link(const std::string& from, const std::string& to) {
  ASSERT_EQ(::link(from.c_str(), to.c_str()), 0) << to;
}

const Planted Cases[] = {
    {"a symbolic link to the book",
     [](const ScratchDir& d) { ASSERT_EQ(::symlink("ADDR.DB", (d / "ADDR.NEW").c_str()), 0); }, 165,
     true},
    {"a directory",
     [](const ScratchDir& d) { ASSERT_EQ(::mkdir((d / "ADDR.NEW").c_str(), 0755), 0); }, 165, true},
    {"a FIFO", [](const ScratchDir& d) { ASSERT_EQ(::mkfifo((d / "ADDR.NEW").c_str(), 0644), 0); },
     165, true},
    // A second name of the book or its backup: only a name goes, never the file.
    {"a hard link to the book", [](const ScratchDir& d) { Link(d / "ADDR.DB", d / "ADDR.NEW"); }, 0,
     false},
    {"a hard link to the backup", [](const ScratchDir& d) { Link(d / "ADDR.BAK", d / "ADDR.NEW"); },
     165, true},
    {"the book's first line cut short",
     [](const ScratchDir& d) { ASSERT_TRUE(WriteFile(d / "ADDR.NEW", "Alp", 0600)); }, 0, false},
    // A crash may leave a tail that was never written: it is no line of anyone's.
    {"lines of the book and a tail of NUL bytes",
     [](const ScratchDir& d) {
       ASSERT_TRUE(WriteFile(d / "ADDR.NEW", Crlf({Old[1]}) + std::string(64, '\0')));
     },
     165, true},
    {"a line the book lacks",
     [](const ScratchDir& d) {
       ASSERT_TRUE(WriteFile(d / "ADDR.NEW", Crlf({"Only\xDE"
                                                   "here"})));
     },
     165, true},
};

class Attacks : public ::testing::TestWithParam<Planted> {};

TEST_P(Attacks, ALeftoverIsSettledOrRefusedAndNoLineIsLost) {
  const Planted& c = GetParam();
  ScratchDir dir;
  ASSERT_TRUE(WriteFile(dir / "ADDR.DB", Crlf(Old)));
  ASSERT_TRUE(WriteFile(dir / "ADDR.BAK", Crlf(Previous)));
  ASSERT_TRUE(WriteFile(dir / "BOOKS.DB", Crlf({"Book\xDE"
                                                "1"})));
  c.plant(dir);
  const std::string bookBefore = ReadFile(dir / "ADDR.DB");
  RunResult first = RunBksort(dir);
  EXPECT_EQ(first.exitCode, c.exitCode) << c.what << ": " << Visible(first.err);
  struct stat st;
  EXPECT_EQ(::lstat((dir / "ADDR.NEW").c_str(), &st) == 0, c.newBookKept) << c.what;
  if (c.exitCode != 0) {
    EXPECT_EQ(ReadFile(dir / "ADDR.DB"), bookBefore) << c.what << ": a refusal touches nothing";
    EXPECT_EQ(ReadFile(dir / "ADDR.BAK"), Crlf(Previous)) << c.what;
  }
  EXPECT_EQ(Missing(dir, Old, {"ADDR.DB"}), std::vector<std::string>{}) << c.what;
  EXPECT_EQ(Missing(dir, c.exitCode == 0 ? Old : Previous, {"ADDR.BAK"}),
            std::vector<std::string>{})
      << c.what;
  // The plain run after it: the same answer, and still every line.
  RunResult next = RunBksort(dir);
  EXPECT_EQ(next.exitCode, c.exitCode) << c.what << ": " << Visible(next.err);
  EXPECT_EQ(Missing(dir, Old, {"ADDR.DB"}), std::vector<std::string>{}) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Planted, Attacks, ::testing::ValuesIn(Cases), [](const auto& info) {
  std::string name;
  for (char ch : std::string(info.param.what))
    if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
  return name;
});

// Another run that puts a leftover in place and ends between this run's first look at it and its
// open: the leftover is gone, which is another run at work, not a failure of its own.
TEST(Attacks, ALeftoverPutInPlaceBetweenTwoLooksIsAnotherRunAtWork) {
  ScratchDir dir;
  const std::vector<std::string>& sorted = Old;  // in the order of field 1
  ASSERT_TRUE(WriteFile(dir / "ADDR.DB", Crlf({Old.rbegin(), Old.rend()})));
  ASSERT_TRUE(WriteFile(dir / "ADDR.NEW", Crlf(sorted), 0600));
  ASSERT_TRUE(WriteFile(dir / "BOOKS.DB", Crlf({"Book\xDE"
                                                "1"})));
  testkit::RunOptions held;
  held.hold = testkit::Hold(tracekit::StraceSet("stat"), "1..40");
  testkit::Launch run(dir, {testkit::BksortPath()}, held);
  bool moved = false;
  while (run.WaitHeld()) {
    if (!moved && run.HeldAfter().find("\"ADDR.NEW\"") != std::string::npos) {
      ASSERT_EQ(::rename((dir / "ADDR.NEW").c_str(), (dir / "ADDR.DB").c_str()), 0);
      moved = true;
    }
    run.Release();
  }
  ASSERT_TRUE(moved) << "the run made no look at ADDR.NEW";
  const RunResult first = run.Finish();
  EXPECT_EQ(first.exitCode, 163) << Visible(first.out);
  EXPECT_NE(first.out.find("OpenRead : ADDR.DB. Dos Error Code 11"), std::string::npos)
      << Visible(first.out);
  EXPECT_EQ(ReadFile(dir / "ADDR.DB"), Crlf(sorted));
  EXPECT_FALSE(dir.Exists("ADDR.BAK"));
  const RunResult next = RunBksort(dir);
  EXPECT_EQ(next.exitCode, 0) << Visible(next.out);
  EXPECT_EQ(ReadFile(dir / "ADDR.DB"), Crlf(sorted));
  EXPECT_EQ(ReadFile(dir / "ADDR.BAK"), Crlf(sorted));
}

// A leftover far larger than the address space the run may take: one larger than the book could
// make is refused unread (Create 17, 165); one that must be read, beside a book as large, is read
// through the program's own heap, whose exhaustion is fatal error 148. Never a signal, and
// nothing is lost or touched.
TEST(Attacks, AHugeLeftoverUnderASmallAddressSpaceEndsWithACodeNeverASignal) {
  if (AddressSanitizer)
    GTEST_SKIP() << "an address-space limit is meaningless under AddressSanitizer";
  struct Ending {
    int exitCode;
    const char* line;
  };
  const Ending outOfMemory{148, "FarAllocate: Out Of Memory"},
      refused{165, "Create : ADDR.NEW. Dos Error Code 17"};
  struct Case {
    const char* what;
    bool hugeBook;  // ADDR.DB as large as the leftover, else three lines
    std::vector<Ending> endings;
  };
  const Case cases[] = {{"beside a small book", false, {outOfMemory, refused}},
                        {"beside a book as large", true, {outOfMemory}}};
  // 300 MB without a block on the disk: one long line of NUL bytes.
  const off_t huge = off_t{300} << 20;
  const std::string books =
      Crlf({"Book\xDE"
            "1"});
  for (const Case& c : cases) {
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "ADDR.DB", c.hugeBook ? "" : Crlf(Old)));
    if (c.hugeBook) {
      ASSERT_EQ(::truncate((dir / "ADDR.DB").c_str(), huge), 0);
    }
    ASSERT_TRUE(WriteFile(dir / "ADDR.BAK", Crlf(Previous)));
    ASSERT_TRUE(WriteFile(dir / "BOOKS.DB", books));
    ASSERT_TRUE(WriteFile(dir / "ADDR.NEW", "", 0600));
    ASSERT_EQ(::truncate((dir / "ADDR.NEW").c_str(), huge), 0);
    testkit::RunOptions options;
    options.addressSpaceLimit = rlim_t{200000} * 1024;  // ulimit -v 200000
    const RunResult run = RunBksort(dir, options);
    const std::string opening = testkit::TitleLines() + "\r\n";
    bool ended = false;
    for (const Ending& e : c.endings)
      ended = ended || (run.exitCode == e.exitCode && run.signal == 0 &&
                        run.out == opening + e.line + "\r\n" && run.err == CreatedLine);
    EXPECT_TRUE(ended) << c.what << ": exit code " << run.exitCode << ", signal " << run.signal
                       << ", standard output " << Visible(run.out) << ", standard error "
                       << Visible(run.err);
    auto size = [&](const std::string& name) {
      struct stat st;
      return ::stat((dir / name).c_str(), &st) == 0 ? st.st_size : off_t{-1};
    };
    if (c.hugeBook) {
      EXPECT_EQ(size("ADDR.DB"), huge) << c.what;
    } else {
      EXPECT_EQ(ReadFile(dir / "ADDR.DB"), Crlf(Old)) << c.what;
    }
    EXPECT_EQ(ReadFile(dir / "ADDR.BAK"), Crlf(Previous)) << c.what;
    EXPECT_EQ(ReadFile(dir / "BOOKS.DB"), books) << c.what;
    EXPECT_EQ(size("ADDR.NEW"), huge) << c.what << ": ADDR.NEW is not left as it was";
  }
}

// A program that saves its own book by writing it aside and renaming it over ADDR.DB, after
// the run's last look at the book and before its rename: the saved book is replaced, and its
// new line is on no name at all while the run ends with 0. Disabled until the new book's
// rename gives back what it replaced (an exchange where the file system has one).
TEST(Attacks, ABookSavedBetweenTheLastLookAndTheRenameIsNotReplaced) {
  ScratchDir dir;
  ASSERT_TRUE(WriteFile(dir / "ADDR.DB", Crlf(Old)));
  ASSERT_TRUE(WriteFile(dir / "BOOKS.DB", Crlf({"Book\xDE"
                                                "1"})));
  testkit::Launch run(
      dir, {"strace", "-o", "/dev/null", "-e", "trace=renameat,renameat2", "-e",
            "inject=renameat,renameat2:delay_enter=1500000:when=1", testkit::BksortPath()});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<std::string> saved = Old;
  saved.push_back(
      "Fresh\xDE"
      "4");
  ASSERT_TRUE(WriteFile(dir / "saving", Crlf(saved)));
  ASSERT_EQ(::rename((dir / "saving").c_str(), (dir / "ADDR.DB").c_str()), 0);
  RunResult first = run.Finish();
  EXPECT_EQ(Missing(dir, saved, {"ADDR.DB", "ADDR.BAK", "ADDR.NEW"}), std::vector<std::string>{})
      << "exit code " << first.exitCode << ", " << Visible(first.err);
}

}  // namespace
}  // namespace faults
