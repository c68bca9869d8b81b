// The run among other processes and planted links: a second run at the same time, links laid
// at the report file's name, at a book's name during the run and among the four names, a
// report that cannot be written, and address-space limits across the start-up. Each run is
// checked for the bytes of every file it leaves, and for the files outside its directory.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault_kit.h"

namespace faults {
namespace {

using testkit::FullTranscript;
using testkit::Launch;
using testkit::RunBksort;
using testkit::RunOptions;
using testkit::RunResult;
using testkit::ScratchDir;
using testkit::User;
using testkit::Visible;

// Up to the old backup's erase or the rename of book 1 or 2.
std::size_t BeforeBackup(int book) {
  return TranscriptThrough("reading...\r\naddressbook closed\r\n\r\n", book);
}

using Entries = std::map<std::string, std::string>;  // as ScratchDir::Files gives them

void ExpectEntries(std::vector<std::string>& problems, const Entries& files,
                   const Entries& expected, const std::string& where = "") {
  for (const auto& [name, bytes] : files) {
    auto want = expected.find(name);
    if (want == expected.end()) {
      problems.push_back(where + name + " should not be there; it holds " +
                         Visible(bytes.substr(0, 80)));
    } else if (want->second != bytes) {
      problems.push_back(where + name + " holds " + Visible(bytes.substr(0, 80)) + " (" +
                         std::to_string(bytes.size()) + " bytes), expected " +
                         Visible(want->second.substr(0, 80)) + " (" +
                         std::to_string(want->second.size()) + " bytes)");
    }
  }
  for (const auto& [name, bytes] : expected)
    if (!files.contains(name)) problems.push_back(where + name + " is missing");
}

void ExpectFiles(std::vector<std::string>& problems, const ScratchDir& dir, const Entries& expected,
                 const std::string& where = "") {
  ExpectEntries(problems, dir.Files(), expected, where);
}

// A directory outside the run's own, with a file that links may lead to.
struct Outside {
  ScratchDir dir;
  const std::string victimBytes = "outside the book directory\n";
  Outside() { dir.Write("victim", victimBytes); }
  std::string Victim() const { return dir / "victim"; }
  void Check(std::vector<std::string>& problems) const {
    ExpectFiles(problems, dir, {{"victim", victimBytes}}, "outside: ");
  }
};

// Runs bksort as on a file system without second names, with the rename of ADDR.DB to its
// backup held back for a second after it is done, and calls `meanwhile` in that second, while
// the book is only under its backup name and the new one, whole, under ADDR.NEW.
RunResult RunMovingSlowly(const ScratchDir& dir, const std::function<void()>& meanwhile) {
  const std::string link = tracekit::StraceSet("link");
  Launch child(dir, {"strace", "-o", "/dev/null", "-f", "-e", "trace=renameat2," + link, "-e",
                     "inject=" + link + ":error=EPERM", "-e",
                     "inject=renameat2:delay_exit=1000000:when=1", testkit::BksortPath()});
  struct stat st;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (child.Running() && std::chrono::steady_clock::now() < deadline) {
    if (::lstat((dir / "ADDR.BAK").c_str(), &st) == 0 &&
        ::lstat((dir / "ADDR.DB").c_str(), &st) != 0) {
      meanwhile();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return child.Finish();
}

// ---------------------------------------------------------------------------------------
// Two runs at once

TEST(TwoRunsAtOnce, TheSecondTouchesNothingAndSaysSo) {
  const Fixture& f = StandardFixture();
  const std::string loserOut = testkit::TitleLines() + "\r\n" + LockedLine + "\r\n";
  constexpr int Attempts = 60;
  int overlapped = 0;
  for (int attempt = 0; attempt < Attempts; ++attempt) {
    ScratchDir dir;
    f.Lay(dir);
    testkit::Gate gate;
    RunOptions together;
    together.gate = &gate;
    std::vector<RunResult> runs;
    {
      Launch a(dir, {testkit::BksortPath()}, together);
      Launch b(dir, {testkit::BksortPath()}, together);
      gate.Open();
      runs.push_back(a.Finish());
      runs.push_back(b.Finish());
    }
    std::vector<std::string> problems;
    int losers = 0;
    for (const RunResult& r : runs) {
      if (r.exitCode == 0) {
        Expect(problems, r.out == FullTranscript() && r.err.empty(),
               "a complete run printed " + Visible(r.out) + " / " + Visible(r.err));
      } else {
        ++losers;
        Expect(problems, r.exitCode == 163,
               "exit code " + std::to_string(r.exitCode) + ", signal " + std::to_string(r.signal) +
                   ", expected 0 or 163");
        Expect(problems, r.out == loserOut, "the second run printed " + Visible(r.out));
        Expect(problems, r.err == CreatedLine,
               "the second run's standard error is " + Visible(r.err));
      }
    }
    Expect(problems, losers <= 1, "neither run completed");
    overlapped += losers;
    // Run one after the other, the second run's backups hold the first one's sorted books.
    std::map<std::string, std::string> expected = {{"ADDR.DB", f.addr.sorted},
                                                   {"BOOKS.DB", f.books.sorted}};
    auto files = dir.Files();
    for (const Book* book : {&f.addr, &f.books}) {
      const std::string& backup = files[book->backup];
      expected[book->backup] =
          losers == 0 && backup == book->sorted ? book->sorted : book->original;
    }
    if (losers == 1) {
      std::string report = files["ERRORINF.$$$"];
      Expect(problems, report.size() >= 19 && report.substr(15, 4) == "00A3",
             "the report is " + Visible(report));
      expected["ERRORINF.$$$"] = report;
    }
    ExpectFiles(problems, dir, expected);
    Record("two runs at once, attempt " + std::to_string(attempt), problems);
  }
  std::printf("two runs at once: %d of %d overlapped\n", overlapped, Attempts);
  // Two runs let go together that never met would leave the lock untried.
  EXPECT_GT(overlapped, 0);
}

// The moment that lost the book before the lock: the first run has moved ADDR.DB to its
// backup and not yet created the new one. A second run then must leave everything alone.
TEST(TwoRunsAtOnce, ASecondRunWhileTheBookIsAwayTouchesNothing) {
  Fixture f = StandardFixture();
  f.addr.oldBackup.reset();  // so that ADDR.BAK appears only when the book is moved
  ScratchDir dir;
  f.Lay(dir);
  std::optional<RunResult> second;
  Entries meanwhile;
  RunResult first = RunMovingSlowly(dir, [&] {
    second = RunBksort(dir);
    meanwhile = dir.Files();
  });
  std::vector<std::string> problems;
  Expect(problems, second.has_value(),
         "the second run could not be started while ADDR.DB was away");
  if (second) {
    Expect(problems, second->exitCode == 163,
           "the second run ended with " + std::to_string(second->exitCode));
    Expect(problems, second->out == testkit::TitleLines() + "\r\n" + LockedLine + "\r\n",
           "the second run printed " + Visible(second->out));
    Expect(problems, second->err == CreatedLine,
           "the second run's standard error is " + Visible(second->err));
    const std::string report = meanwhile["ERRORINF.$$$"];
    Expect(problems, report.size() >= 19 && report.substr(15, 4) == "00A3",
           "the report is " + Visible(report));
    // Nothing changed but the report: the book is still only under its backup name.
    ExpectEntries(problems, meanwhile,
                  {{"ADDR.BAK", f.addr.original},
                   {"ADDR.NEW", f.addr.sorted},
                   {"BOOKS.DB", f.books.original},
                   {"BOOKS.BAK", *f.books.oldBackup},
                   {"ERRORINF.$$$", report}},
                  "after the second run: ");
  }
  Expect(problems, first.exitCode == 0 && first.out == FullTranscript() && first.err.empty(),
         "the first run ended with " + std::to_string(first.exitCode) + ", standard output " +
             Visible(first.out));
  Entries expected = {{"ADDR.DB", f.addr.sorted},
                      {"ADDR.BAK", f.addr.original},
                      {"BOOKS.DB", f.books.sorted},
                      {"BOOKS.BAK", f.books.original}};
  if (second) expected["ERRORINF.$$$"] = meanwhile["ERRORINF.$$$"];
  ExpectFiles(problems, dir, expected);
  Record("a second run while ADDR.DB is under its backup name", problems);
}

// A directory its user may write but not read cannot be opened to lock it. There each run
// locks every book while it has it open instead, and a new book is closed to everyone until
// it is locked: a second run can never read a new book half written.
struct UnreadableDirectory {
  std::optional<User> user = testkit::UnprivilegedUser();
  Fixture f = StandardFixture();
  ScratchDir dir;
  UnreadableDirectory() {
    f.addr.oldBackup.reset();  // so that ADDR.BAK appears only when the book is moved
    f.Lay(dir);
    if (!user) return;
    for (const auto& [name, bytes] : dir.Files())
      if (::chown((dir / name).c_str(), user->uid, user->gid) != 0) user.reset();
    if (::chown(dir.path().c_str(), user->uid, user->gid) != 0 ||
        ::chmod(dir.path().c_str(), 0300) != 0)
      user.reset();
  }
  const char* Unavailable() const {
    return user ? nullptr
                : "only root can run the program as a user for whom the directory is write-only";
  }
};

TEST(UnreadableDirectory, ABookLockedElsewhereIsLeftAlone) {
  UnreadableDirectory u;
  if (u.Unavailable()) GTEST_SKIP() << u.Unavailable();
  int held = ::open((u.dir / "ADDR.DB").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  RunOptions options;
  options.user = u.user;
  RunResult run = RunBksort(u.dir, options);
  ::close(held);
  std::vector<std::string> problems =
      CheckOutput(u.dir, run, ReportAfter(testkit::TitleLines().size() + 2, 163, LockedLine));
  auto files = u.dir.Files();
  ExpectFiles(problems, u.dir,
              {{"ADDR.DB", u.f.addr.original},
               {"BOOKS.DB", u.f.books.original},
               {"BOOKS.BAK", *u.f.books.oldBackup},
               {"ERRORINF.$$$", files["ERRORINF.$$$"]}});
  Record("write-only directory, ADDR.DB locked by another process", problems);
}

TEST(UnreadableDirectory, ASecondRunWhileTheNewBookIsWrittenTouchesNothing) {
  UnreadableDirectory u;
  if (u.Unavailable()) GTEST_SKIP() << u.Unavailable();
  // The first run is held for a second once every byte of the new book is written, before it
  // is flushed and given its mode (the first fsync).
  RunOptions asUser;
  asUser.user = u.user;
  Launch first(u.dir,
               {"strace", "-o", "/dev/null", "-f", "-e", "trace=fsync", "-e",
                "inject=fsync:delay_exit=1000000:when=1",
                testkit::RunnableBy(testkit::BksortPath(), *u.user)},
               asUser);
  std::optional<RunResult> second;
  Entries meanwhile;
  const std::string book = u.dir / "ADDR.NEW";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  struct stat st;
  while (!second && first.Running() && std::chrono::steady_clock::now() < deadline) {
    if (::lstat((u.dir / "ADDR.BAK").c_str(), &st) == 0 && ::lstat(book.c_str(), &st) == 0 &&
        static_cast<std::size_t>(st.st_size) == u.f.addr.sorted.size()) {
      RunOptions options;
      options.user = u.user;
      second = RunBksort(u.dir, options);
      meanwhile = u.dir.Files();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  RunResult run = first.Finish();
  std::vector<std::string> problems;
  Expect(problems, second.has_value(),
         "the second run could not be started while the new ADDR.DB was open");
  if (second) {
    Expect(problems,
           second->exitCode == 163 &&
               second->out == testkit::TitleLines() + "\r\n" + LockedLine + "\r\n",
           "the second run ended with " + std::to_string(second->exitCode) + " and printed " +
               Visible(second->out));
    ExpectEntries(problems, meanwhile,
                  {{"ADDR.DB", u.f.addr.original},
                   {"ADDR.NEW", u.f.addr.sorted},
                   {"ADDR.BAK", u.f.addr.original},
                   {"BOOKS.DB", u.f.books.original},
                   {"BOOKS.BAK", *u.f.books.oldBackup},
                   {"ERRORINF.$$$", meanwhile["ERRORINF.$$$"]}},
                  "after the second run: ");
  }
  Expect(problems, run.exitCode == 0 && run.out == FullTranscript(),
         "the first run ended with " + std::to_string(run.exitCode) + ", standard output " +
             Visible(run.out));
  Entries expected = {{"ADDR.DB", u.f.addr.sorted},
                      {"ADDR.BAK", u.f.addr.original},
                      {"BOOKS.DB", u.f.books.sorted},
                      {"BOOKS.BAK", u.f.books.original}};
  if (second) expected["ERRORINF.$$$"] = meanwhile["ERRORINF.$$$"];
  ExpectFiles(problems, u.dir, expected);
  Record("write-only directory, a second run while the new ADDR.DB is written", problems);
}

// ---------------------------------------------------------------------------------------
// Links planted under the report file's name

TEST(PlantedReportLink, IsReplacedByAReportOfItsOwn) {
  enum class Plant { SymlinkOutside, SymlinkToBook, HardLinkToBook };
  enum class Failure { EraseRefused, BookListMissing };
  struct Case {
    const char* what;
    Plant plant;
    Failure failure;
  };
  const Case cases[] = {
      {"a symbolic link outside, erase refused", Plant::SymlinkOutside, Failure::EraseRefused},
      {"a symbolic link to ADDR.DB, erase refused", Plant::SymlinkToBook, Failure::EraseRefused},
      {"a hard link to ADDR.DB, erase refused", Plant::HardLinkToBook, Failure::EraseRefused},
      {"a symbolic link outside, BOOKS.DB missing", Plant::SymlinkOutside,
       Failure::BookListMissing},
      {"a symbolic link to ADDR.DB, BOOKS.DB missing", Plant::SymlinkToBook,
       Failure::BookListMissing},
      {"a hard link to ADDR.DB, BOOKS.DB missing", Plant::HardLinkToBook, Failure::BookListMissing},
  };
  const Fixture& f = StandardFixture();
  for (const Case& c : cases) {
    ScratchDir dir;
    Outside outside;
    f.Lay(dir);
    std::map<std::string, std::string> expected;
    Expected outcome;
    if (c.failure == Failure::EraseRefused) {
      ::unlink((dir / "ADDR.BAK").c_str());
      ASSERT_EQ(::mkdir((dir / "ADDR.BAK").c_str(), 0755), 0);
      outcome = ReportAfter(BeforeBackup(1), 174, "Erase : ADDR.BAK. Dos Error Code 21");
      expected = {{"ADDR.DB", f.addr.original},
                  {"ADDR.BAK", "<dir>"},
                  {"BOOKS.DB", f.books.original},
                  {"BOOKS.BAK", *f.books.oldBackup}};
    } else {
      ::unlink((dir / "BOOKS.DB").c_str());
      outcome = ReportAfter(TranscriptThrough("addressbook closed\r\n\r\n", 2), 163,
                            "OpenRead : BOOKS.DB. Dos Error Code 2");
      expected = {{"ADDR.DB", f.addr.sorted},
                  {"ADDR.BAK", f.addr.original},
                  {"BOOKS.BAK", *f.books.oldBackup}};
    }
    const std::string report = dir / "ERRORINF.$$$";
    int laid =
        c.plant == Plant::SymlinkOutside  ? ::symlink(outside.Victim().c_str(), report.c_str())
        : c.plant == Plant::SymlinkToBook ? ::symlink("ADDR.DB", report.c_str())
                                          : ::link((dir / "ADDR.DB").c_str(), report.c_str());
    ASSERT_EQ(laid, 0);
    RunResult run = RunBksort(dir);
    std::vector<std::string> problems = CheckOutput(dir, run, outcome);
    auto files = dir.Files();
    Expect(problems, files["ERRORINF.$$$"].size() == 21 + testkit::BksortPath().size() + 3,
           "the report file is " + Visible(files["ERRORINF.$$$"]));
    expected["ERRORINF.$$$"] = files["ERRORINF.$$$"];
    ExpectFiles(problems, dir, expected);
    outside.Check(problems);
    Record(std::string("ERRORINF.$$$ ") + c.what, problems);
  }
}

// ---------------------------------------------------------------------------------------
// A link planted at the book's name while the book is under its backup name

TEST(PlantedBookLink, IsNotReplacedAndNothingIsWrittenThroughIt) {
  enum class Plant { SymlinkOutside, HardLinkOutside, DanglingSymlinkOutside };
  struct Case {
    const char* what;
    Plant plant;
  };
  const Case cases[] = {
      {"a symbolic link to a file outside", Plant::SymlinkOutside},
      {"a hard link to a file outside", Plant::HardLinkOutside},
      {"a symbolic link to a name outside that does not exist", Plant::DanglingSymlinkOutside},
  };
  Fixture f = StandardFixture();
  f.addr.oldBackup.reset();  // so that ADDR.BAK appears only when the book is moved
  for (const Case& c : cases) {
    ScratchDir dir;
    Outside outside;
    f.Lay(dir);
    const std::string book = dir / "ADDR.DB";
    bool planted = false;
    RunResult run = RunMovingSlowly(dir, [&] {
      int made = -1;
      if (c.plant == Plant::SymlinkOutside)
        made = ::symlink(outside.Victim().c_str(), book.c_str());
      if (c.plant == Plant::HardLinkOutside) made = ::link(outside.Victim().c_str(), book.c_str());
      if (c.plant == Plant::DanglingSymlinkOutside)
        made = ::symlink((outside.dir / "made").c_str(), book.c_str());
      planted = made == 0;
    });
    std::vector<std::string> problems;
    Expect(problems, planted, "the link could not be planted while ADDR.DB was away");
    std::vector<std::string> output =
        CheckOutput(dir, run,
                    ReportAfter(TranscriptThrough("writing...\r\n", 1), 175,
                                "Rename : ADDR.NEW. Dos Error Code 17"));
    problems.insert(problems.end(), output.begin(), output.end());
    auto files = dir.Files();
    ExpectFiles(problems, dir,
                {{"ADDR.DB", c.plant == Plant::HardLinkOutside ? outside.victimBytes : "<link>"},
                 {"ADDR.BAK", f.addr.original},
                 {"ADDR.NEW", f.addr.sorted},
                 {"BOOKS.DB", f.books.original},
                 {"BOOKS.BAK", *f.books.oldBackup},
                 {"ERRORINF.$$$", files["ERRORINF.$$$"]}});
    outside.Check(problems);
    Record(std::string("ADDR.DB planted during the run: ") + c.what, problems);
  }
}

// ---------------------------------------------------------------------------------------
// The new book's permissions: those of the book as it was read

struct Mode {
  mode_t bits;
  uid_t owner;
  gid_t group;
};

std::optional<Mode> ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Mode{st.st_mode & 07777, st.st_uid, st.st_gid};
}

TEST(NewBookPermissions, AreTheBooksAsItWasRead) {
  // What happens to the backup name while the rename of ADDR.DB is held back: nothing, its
  // mode changed, or the backup taken away (as a second run without the lock would).
  enum class Meanwhile { Nothing, BackupChmod, BackupErased };
  struct Case {
    mode_t mode;
    Meanwhile meanwhile;
  };
  const Case cases[] = {
      {0640, Meanwhile::Nothing},       {04755, Meanwhile::Nothing}, {02750, Meanwhile::Nothing},
      {01644, Meanwhile::Nothing},      {06711, Meanwhile::Nothing}, {0604, Meanwhile::BackupChmod},
      {02640, Meanwhile::BackupErased},
  };
  const bool root = ::geteuid() == 0;
  Fixture f = StandardFixture();
  f.addr.oldBackup.reset();
  for (const Case& c : cases) {
    ScratchDir dir;
    f.Lay(dir);
    const std::string book = dir / "ADDR.DB";
    ASSERT_EQ(::chmod(book.c_str(), c.mode), 0);
    // As root the owner and group are handed over too; chown clears the set-ID bits.
    if (root) {
      ASSERT_EQ(::chown(book.c_str(), 1234, 5678), 0);
      ASSERT_EQ(::chmod(book.c_str(), c.mode), 0);
    }
    const Mode before = *ModeOf(book);
    bool done = c.meanwhile == Meanwhile::Nothing;
    RunResult run = done ? RunBksort(dir) : RunMovingSlowly(dir, [&] {
      if (c.meanwhile == Meanwhile::BackupChmod) ::chmod((dir / "ADDR.BAK").c_str(), 0600);
      if (c.meanwhile == Meanwhile::BackupErased) ::unlink((dir / "ADDR.BAK").c_str());
      done = true;
    });
    std::vector<std::string> problems;
    Expect(problems, done, "the backup could not be changed while ADDR.DB was away");
    Expect(problems, run.exitCode == 0 && run.out == FullTranscript() && run.err.empty(),
           "exit code " + std::to_string(run.exitCode) + ", standard output " +
               Visible(run.out.substr(0, 200)));
    std::optional<Mode> after = ModeOf(book);
    Expect(problems, after && after->bits == before.bits,
           "ADDR.DB has mode " + (after ? Octal(after->bits) : "none") + ", expected " +
               Octal(c.mode));
    if (root)
      Expect(problems, after && after->owner == before.owner && after->group == before.group,
             "ADDR.DB does not have the book's owner and group");
    std::map<std::string, std::string> expected = {
        {"ADDR.DB", f.addr.sorted}, {"BOOKS.DB", f.books.sorted}, {"BOOKS.BAK", f.books.original}};
    if (c.meanwhile != Meanwhile::BackupErased) expected["ADDR.BAK"] = f.addr.original;
    ExpectFiles(problems, dir, expected);
    Record("ADDR.DB of mode " + Octal(c.mode) +
               (c.meanwhile == Meanwhile::BackupChmod    ? ", the backup's mode changed meanwhile"
                : c.meanwhile == Meanwhile::BackupErased ? ", the backup erased meanwhile"
                                                         : ""),
           problems);
  }
}

// ---------------------------------------------------------------------------------------
// Links among the four names

// What a name leads to: its bytes when it is, or leads to, a regular file.
std::optional<std::string> BytesThrough(const ScratchDir& dir, const std::string& name) {
  struct stat st;
  if (::stat((dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return dir.Read(name);
}

TEST(LinksAmongTheFourNames, NoRunLosesABook) {
  // Each entry: a name and what it is, in the order laid: "=bytes" a file with the bytes of
  // that fixture file, "->NAME" a symbolic link, "+NAME" a hard link.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    int exitCode;
    int book;  // 1 or 2: the cycle that refuses
    const char* line;
  };
  const char* const Complete = "";
  const Case cases[] = {
      {"ADDR.DB a symbolic link to ADDR.BAK",
       {{"ADDR.BAK", "=addr"}, {"ADDR.DB", "->ADDR.BAK"}},
       175,
       1,
       "Rename : ADDR.DB. Dos Error Code 17"},
      {"BOOKS.DB a symbolic link to ADDR.BAK",
       {{"ADDR.BAK", "=books"}, {"BOOKS.DB", "->ADDR.BAK"}},
       175,
       1,
       "Rename : ADDR.DB. Dos Error Code 17"},
      {"ADDR.DB a symbolic link to BOOKS.BAK",
       {{"BOOKS.BAK", "=addr"}, {"ADDR.DB", "->BOOKS.BAK"}},
       175,
       2,
       "Rename : BOOKS.DB. Dos Error Code 17"},
      {"ADDR.BAK a hard link to BOOKS.DB",
       {{"ADDR.BAK", "+BOOKS.DB"}},
       175,
       1,
       "Rename : ADDR.DB. Dos Error Code 17"},
      {"BOOKS.BAK a hard link to ADDR.DB",
       {{"BOOKS.BAK", "+ADDR.DB"}},
       175,
       2,
       "Rename : BOOKS.DB. Dos Error Code 17"},
      // What a run stopped after its backup leaves: the backup a second name of the book.
      {"ADDR.BAK a hard link to ADDR.DB", {{"ADDR.BAK", "+ADDR.DB"}}, 0, 0, Complete},
      {"ADDR.BAK a symbolic link to BOOKS.DB",
       {{"ADDR.BAK", "->BOOKS.DB"}},
       175,
       1,
       "Rename : ADDR.DB. Dos Error Code 17"},
      {"BOOKS.DB a link to ADDR.BAK, itself a link outside",
       {{"ADDR.BAK", "->outside"}, {"BOOKS.DB", "->ADDR.BAK"}},
       175,
       1,
       "Rename : ADDR.DB. Dos Error Code 17"},
      {"ADDR.DB a link to BOOKS.BAK, a link to BOOKS.DB",
       {{"BOOKS.BAK", "->BOOKS.DB"}, {"ADDR.DB", "->BOOKS.BAK"}},
       175,
       2,
       "Rename : BOOKS.DB. Dos Error Code 17"},
      {"BOOKS.BAK a symbolic link to ADDR.DB",
       {{"BOOKS.BAK", "->ADDR.DB"}},
       175,
       2,
       "Rename : BOOKS.DB. Dos Error Code 17"},
      {"BOOKS.DB a symbolic link to ADDR.DB", {{"BOOKS.DB", "->ADDR.DB"}}, 0, 0, Complete},
      {"ADDR.DB and BOOKS.DB hard links of one file", {{"BOOKS.DB", "+ADDR.DB"}}, 0, 0, Complete},
      {"ADDR.BAK a dangling symbolic link", {{"ADDR.BAK", "->NOWHERE"}}, 0, 0, Complete},
      {"BOOKS.BAK a symbolic link outside", {{"BOOKS.BAK", "->outside"}}, 0, 0, Complete},
      {"ADDR.DB and BOOKS.DB symbolic links to each other",
       {{"ADDR.DB", "->BOOKS.DB"}, {"BOOKS.DB", "->ADDR.DB"}},
       163,
       0,
       "OpenRead : ADDR.DB. Dos Error Code 40"},
  };
  const Fixture& f = StandardFixture();
  const std::map<std::string, std::string> bytes = {{"addr", f.addr.original},
                                                    {"books", f.books.original}};
  for (const Case& c : cases) {
    ScratchDir dir;
    Outside outside;
    f.Lay(dir);
    for (const auto& [name, what] : c.entries) {
      const std::string path = dir / name;
      ::unlink(path.c_str());
      if (what[0] == '=') dir.Write(name, bytes.at(what.substr(1)));
      const std::string target = what.substr(what[0] == '-' ? 2 : 1);
      int laid = 0;
      if (what[0] == '-')
        laid = ::symlink(target == "outside" ? outside.Victim().c_str() : target.c_str(),
                         path.c_str());
      if (what[0] == '+') laid = ::link((dir / target).c_str(), path.c_str());
      ASSERT_EQ(laid, 0) << name;
    }
    // The bytes of each book as a run would read them.
    std::vector<std::string> books;
    for (const char* name : {"ADDR.DB", "BOOKS.DB"})
      if (auto b = BytesThrough(dir, name)) books.push_back(*b);
    RunResult run = RunBksort(dir);
    std::vector<std::string> problems;
    Expected outcome;
    if (c.exitCode == 163)
      outcome = ReportAfter(testkit::TitleLines().size() + 2, c.exitCode, c.line);
    if (c.exitCode == 175) outcome = ReportAfter(BeforeBackup(c.book), c.exitCode, c.line);
    std::vector<std::string> output = CheckOutput(dir, run, outcome);
    problems.insert(problems.end(), output.begin(), output.end());
    std::set<std::string> kept;
    for (const char* name : {"ADDR.DB", "BOOKS.DB", "ADDR.BAK", "BOOKS.BAK"})
      if (auto b = BytesThrough(dir, name)) kept.insert(*b);
    for (const std::string& book : books)
      Expect(problems, kept.contains(book),
             "a book of " + std::to_string(book.size()) +
                 " bytes survives under none of the four names");
    if (c.exitCode == 0) {
      Expect(problems, BytesThrough(dir, "ADDR.DB") == f.addr.sorted,
             "ADDR.DB is not the sorted book");
      struct stat st;
      Expect(problems,
             ::lstat((dir / "ADDR.DB").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                 ::lstat((dir / "BOOKS.DB").c_str(), &st) == 0 && S_ISREG(st.st_mode),
             "the rewritten books are not files of their own");
    }
    outside.Check(problems);
    Record(std::string("links: ") + c.what, problems);
  }
}

// ---------------------------------------------------------------------------------------
// A report that cannot be written

TEST(UnwritableReport, IsAnnouncedAsNotCreatedAndLeftOut) {
  // The limit meets the first buffer of ADDR.DB, and then the report: refused outright at
  // 0 bytes, cut short at 10.
  const Fixture& f = StandardFixture();
  for (rlim_t limit : {rlim_t{0}, rlim_t{10}}) {
    ScratchDir dir;
    f.Lay(dir);
    RunOptions options;
    options.fileSizeLimit = limit;
    RunResult run = RunBksort(dir, options);
    std::vector<std::string> problems;
    const std::string out = FullTranscript().substr(0, TranscriptThrough("writing...\r\n", 1)) +
                            "WrBin : . Dos Error Code 240\r\n";
    Expect(problems, run.exitCode == 166, "exit code " + std::to_string(run.exitCode));
    Expect(problems, run.out == out, "standard output is " + Visible(run.out));
    Expect(problems, run.err == NotCreatedLine, "standard error is " + Visible(run.err));
    ExpectFiles(problems, dir,
                {{"ADDR.DB", f.addr.original},
                 {"ADDR.BAK", f.addr.original},
                 {"BOOKS.DB", f.books.original},
                 {"BOOKS.BAK", *f.books.oldBackup}});
    Record("RLIMIT_FSIZE " + std::to_string(limit) + ": the report cannot be written", problems);
  }
}

// A directory at the report's name can be neither removed nor replaced: it is left as it was.
TEST(UnwritableReport, ADirectoryAtItsNameIsLeftAlone) {
  const Fixture& f = StandardFixture();
  ScratchDir dir;
  f.Lay(dir);
  ASSERT_EQ(::unlink((dir / "ADDR.DB").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "ERRORINF.$$$").c_str(), 0755), 0);
  const std::string kept = "a file in the directory\n";
  dir.Write("ERRORINF.$$$/kept", kept);
  RunResult run = RunBksort(dir);
  std::vector<std::string> problems;
  Expect(problems, run.exitCode == 163, "exit code " + std::to_string(run.exitCode));
  Expect(problems,
         run.out == testkit::TitleLines() + "\r\nOpenRead : ADDR.DB. Dos Error Code 2\r\n",
         "standard output is " + Visible(run.out));
  Expect(problems, run.err == NotCreatedLine, "standard error is " + Visible(run.err));
  ExpectFiles(problems, dir,
              {{"ADDR.BAK", *f.addr.oldBackup},
               {"BOOKS.DB", f.books.original},
               {"BOOKS.BAK", *f.books.oldBackup},
               {"ERRORINF.$$$", "<dir>"}});
  Expect(problems, dir.Exists("ERRORINF.$$$/kept") && dir.Read("ERRORINF.$$$/kept") == kept,
         "the file in the directory ERRORINF.$$$ was changed");
  Record("ERRORINF.$$$ a directory", problems);
}

// ---------------------------------------------------------------------------------------
// Address-space limits across the start-up

TEST(AddressSpaceLimit, EveryStepEndsWithACodeNeverASignal) {
  if (AddressSanitizer)
    GTEST_SKIP() << "an address-space limit is meaningless under AddressSanitizer";
  const Fixture& f = StandardFixture();
  constexpr rlim_t Step = 16 << 10;
  constexpr int CompleteStepsWanted = 64;  // a megabyte of complete runs at the top
  int started = 0, completeSteps = 0, refusedByLoader = 0;
  std::map<int, int> codes;
  for (rlim_t limit = 1 << 20; limit < rlim_t{256} << 20 && completeSteps < CompleteStepsWanted;
       limit += Step) {
    ScratchDir dir;
    f.Lay(dir);
    RunOptions options;
    options.addressSpaceLimit = limit;
    RunResult run = RunBksort(dir, options);
    std::vector<std::string> problems = CheckInvariant(dir, f);
    // The dynamic loader's refusals: the program's own code never ran. Right below the lowest limit
    // at which the program starts, the loader may map every library and still find no room for the
    // thread's TLS.
    bool loaderRefused =
        run.err.find("error while loading shared libraries") != std::string::npos ||
        run.err == "out of memory\n" ||
        run.err == "cannot allocate TLS data structures for initial thread\n";
    if (run.exitCode == 127 && run.out.empty() && loaderRefused) {
      // Only below every limit at which the program started.
      ++refusedByLoader;
      Expect(problems, started == 0,
             "the loader refused a limit above one that started the program");
      Record("RLIMIT_AS " + std::to_string(limit >> 10) + " KB, not started", problems);
      continue;
    }
    ++started;
    ++codes[run.signal != 0 ? -run.signal : run.exitCode];
    completeSteps = run.exitCode == 0 ? completeSteps + 1 : 0;
    std::string report;
    auto files = dir.Files();
    if (files.contains("ERRORINF.$$$")) report = files["ERRORINF.$$$"];
    switch (run.exitCode) {
      case 0:
        Expect(problems, run.out == FullTranscript() && run.err.empty(),
               "a complete run printed " + Visible(run.err));
        break;
      case 16:
        // Before any module initialisation: nothing on standard output, the books untouched.
        Expect(problems, run.out.empty(), "standard output is " + Visible(run.out));
        Expect(problems, run.err == CreatedLine && report.substr(15, 4) == "0010",
               "standard error " + Visible(run.err) + ", report " + Visible(report));
        break;
      case 148: {
        const std::string message = "FarAllocate: Out Of Memory\r\n";
        std::size_t before = run.out.size() >= message.size() ? run.out.size() - message.size() : 0;
        Expect(problems,
               run.out.size() >= message.size() && run.out.substr(before) == message &&
                   FullTranscript().compare(0, before, run.out, 0, before) == 0,
               "standard output is " + Visible(run.out));
        Expect(problems, run.err == CreatedLine && report.substr(15, 4) == "0094",
               "standard error " + Visible(run.err) + ", report " + Visible(report));
        break;
      }
      default:
        problems.push_back("exit code " + std::to_string(run.exitCode) + ", signal " +
                           std::to_string(run.signal) + ", standard error " +
                           Visible(run.err.substr(0, 200)));
    }
    Record("RLIMIT_AS " + std::to_string(limit >> 10) + " KB", problems);
  }
  std::printf("address-space limits: %d refused by the loader, %d started:", refusedByLoader,
              started);
  for (const auto& [code, count] : codes) std::printf(" %d x exit %d", count, code);
  std::printf("\n");
  EXPECT_TRUE(codes.contains(16) && codes.contains(148) && completeSteps == CompleteStepsWanted)
      << "the steps did not cross the whole start-up";
}

// ---------------------------------------------------------------------------------------
// What an interrupted run leaves under ADDR.NEW, and the next plain run

TEST(Leftover, IsRemovedCompletedOrRefusedButNeverTheOnlyCopyErased) {
  const Fixture& f = StandardFixture();
  const std::string fresh =
      "fresh@example.org\xDE"
      "fresh\xDE"
      "A fresh entry\r\n";
  const std::string cut = f.addr.sorted.substr(0, 10240 + 77);
  // The sorted book less one whole line: its last (a cut at a line's end), or one inside.
  const std::size_t lastLine = f.addr.sorted.rfind("\r\n", f.addr.sorted.size() - 3) + 2;
  const std::string allButLast = f.addr.sorted.substr(0, lastLine);
  const std::size_t inside = f.addr.sorted.find("\r\n", 10240) + 2;
  const std::string allButOne = f.addr.sorted.substr(0, inside) +
                                f.addr.sorted.substr(f.addr.sorted.find("\r\n", inside) + 2);
  struct Case {
    const char* what;
    Entries laid;        // ADDR.DB, ADDR.BAK, ADDR.NEW as the fault left them ("" for none)
    bool complete;       // else refused with Create : ADDR.NEW, 17, nothing touched
    std::string backup;  // ADDR.BAK after a complete run
  };
  const Case cases[] = {
      {"killed while ADDR.NEW was written",
       {{"ADDR.DB", f.addr.original}, {"ADDR.BAK", f.addr.original}, {"ADDR.NEW", cut}},
       true,
       f.addr.original},
      {"killed with ADDR.NEW whole, not yet in place",
       {{"ADDR.DB", f.addr.original}, {"ADDR.BAK", f.addr.original}, {"ADDR.NEW", f.addr.sorted}},
       true,
       f.addr.original},
      {"killed between the renames, without hard links",
       {{"ADDR.BAK", f.addr.original}, {"ADDR.NEW", f.addr.sorted}},
       true,
       f.addr.original},
      {"then another program wrote a fresh ADDR.DB",
       {{"ADDR.DB", fresh}, {"ADDR.BAK", f.addr.original}, {"ADDR.NEW", f.addr.sorted}},
       false,
       ""},
      {"the book's name empty and ADDR.NEW cut short",
       {{"ADDR.BAK", f.addr.original}, {"ADDR.NEW", cut}},
       false,
       ""},
      // Only exactly the backup's lines complete the book's name.
      {"the book's name empty and ADDR.NEW all but the backup's last line",
       {{"ADDR.BAK", f.addr.original}, {"ADDR.NEW", allButLast}},
       false,
       ""},
      {"the book's name empty and ADDR.NEW all but one line inside",
       {{"ADDR.BAK", f.addr.original}, {"ADDR.NEW", allButOne}},
       false,
       ""},
      {"the book's name empty and no backup", {{"ADDR.NEW", f.addr.sorted}}, false, ""},
      {"ADDR.NEW holds a line the book lacks",
       {{"ADDR.DB", f.addr.original}, {"ADDR.NEW", fresh}},
       false,
       ""},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    f.Lay(dir);
    ::unlink((dir / "ADDR.DB").c_str());
    ::unlink((dir / "ADDR.BAK").c_str());
    for (const auto& [name, bytes] : c.laid) dir.Write(name, bytes);
    // Where both hold the book, the backup is a second name of it, as the link left it.
    if (c.laid.contains("ADDR.DB") && c.laid.contains("ADDR.BAK") &&
        c.laid.at("ADDR.DB") == c.laid.at("ADDR.BAK")) {
      ::unlink((dir / "ADDR.BAK").c_str());
      ASSERT_EQ(::link((dir / "ADDR.DB").c_str(), (dir / "ADDR.BAK").c_str()), 0);
    }
    const Entries before = dir.Files();
    RunResult run = RunBksort(dir);
    std::vector<std::string> problems;
    if (c.complete) {
      Expect(problems, run.exitCode == 0 && run.out == FullTranscript() && run.err.empty(),
             "expected a complete run: exit code " + std::to_string(run.exitCode) + ", " +
                 Visible(run.out));
      ExpectFiles(problems, dir,
                  {{"ADDR.DB", f.addr.sorted},
                   {"ADDR.BAK", c.backup},
                   {"BOOKS.DB", f.books.sorted},
                   {"BOOKS.BAK", f.books.original}});
    } else {
      std::vector<std::string> output =
          CheckOutput(dir, run,
                      ReportAfter(testkit::TitleLines().size() + 2, 165,
                                  "Create : ADDR.NEW. Dos Error Code 17"));
      problems.insert(problems.end(), output.begin(), output.end());
      Entries expected = before;
      expected["ERRORINF.$$$"] = dir.Files()["ERRORINF.$$$"];
      ExpectFiles(problems, dir, expected);
    }
    Record(std::string("leftover: ") + c.what, problems);
  }
}

// A group the user may not give the new book takes its permission bits with it: they would
// serve the user's own group otherwise.
TEST(NewBookGroup, ThatCannotBeGivenTakesItsBitsAlong) {
  std::optional<User> user = testkit::UnprivilegedUser();
  if (!user) GTEST_SKIP() << "only root can lay a book of another group for an unprivileged user";
  const gid_t other = user->gid == 1 ? 2 : 1;  // daemon, or bin: a group nobody is not in
  const Fixture& f = StandardFixture();
  ScratchDir dir;
  f.Lay(dir);
  for (const auto& [name, bytes] : dir.Files())
    ASSERT_EQ(::chown((dir / name).c_str(), user->uid, user->gid), 0);
  ASSERT_EQ(::chown((dir / "ADDR.DB").c_str(), user->uid, other), 0);
  ASSERT_EQ(::chmod((dir / "ADDR.DB").c_str(), 0640), 0);
  ASSERT_EQ(::chown(dir.path().c_str(), user->uid, user->gid), 0);
  RunOptions options;
  options.user = user;
  RunResult run = RunBksort(dir, options);
  std::vector<std::string> problems;
  Expect(problems, run.exitCode == 0 && run.out == FullTranscript(),
         "the run did not complete: " + Visible(run.out));
  struct stat st;
  Expect(problems,
         ::stat((dir / "ADDR.DB").c_str(), &st) == 0 && (st.st_mode & 07777) == 0600 &&
             st.st_gid == user->gid,
         "ADDR.DB has mode " + Octal(st.st_mode & 07777) + " and group " +
             std::to_string(st.st_gid) + ", expected 0600 and the user's group");
  Record("a book of a group the user is not in", problems);
}

}  // namespace
}  // namespace faults
