// The books on file systems unlike the one the tests run on: an ext4 image through a loop
// device, and exFAT through FUSE, which has no hard links, no rename flags and no permission
// bits. A complete run leaves the same four files on both; a run killed at any of its calls,
// then a plain run, keeps every line, also when another program writes a fresh book at a name
// the kill left empty.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "disk_image.h"

namespace faults {
namespace {

// What a mail client writes when it finds its book missing and the user adds an entry.
const std::string FreshLine = "fresh@example.org\xDE" "fresh\xDE" "Fresh Entry";

class FileSystems : public ::testing::TestWithParam<FileSystem> {
 protected:
  void SetUp() override {
    if (auto why = image_.Make()) GTEST_SKIP() << "no " << NameOf(GetParam()) << " image can be mounted here: " << *why;
  }

  const testkit::ScratchDir& books() const { return image_.books(); }

  // The files of the image but lost+found, which only ext4 has.
  Entries Files() const {
    Entries files = books().Files();
    files.erase("lost+found");
    return files;
  }

  std::string Name(const std::string& what) const { return NameOf(GetParam()) + ": " + what; }

  DiskImage image_{GetParam()};
};

std::string Outcome(const RunResult& run) {
  return "exit code " + std::to_string(run.exitCode) + ", signal " + std::to_string(run.signal) +
         ", standard output " + Visible(run.out) + ", standard error " + Visible(run.err);
}

// Every line of both books of the fixture, and `more`, on the disk under some name.
void ExpectLinesKept(std::vector<std::string>& problems, const Entries& files, const Fixture& fixture,
                     const std::string& when, const std::vector<std::string>& more = {}) {
  std::vector<std::string> lines = more;
  for (const Book* book : {&fixture.addr, &fixture.books})
    for (const std::string& line : LinesOf(book->original)) lines.push_back(line);
  std::vector<std::string> missing = LinesMissing(lines, files);
  std::string shown;
  for (const std::string& line : missing) shown += "\n  " + line;
  Expect(problems, missing.empty(),
         InvariantTag + when + ": " + std::to_string(missing.size()) + " lines on no name:" + shown);
}

// A plain run that completes: both books sorted under their names, each backup the original
// (or, after a kill that had a book rewritten, the sorted book, which this run backed up),
// nothing else left but ERRORINF.$$$ from an earlier run.
enum class Backups { Originals, OriginalsOrSorted };
void ExpectSorted(std::vector<std::string>& problems, const RunResult& run, const Entries& files,
                  const Fixture& fixture, Backups backups) {
  if (run.exitCode != 0 || run.out != FullTranscript() || !run.err.empty()) {
    problems.push_back("the run did not complete: " + Outcome(run));
    return;
  }
  auto shown = [&](const std::string& name) {
    auto found = files.find(name);
    return found == files.end() ? std::string("nothing")
                                : Visible(found->second.substr(0, 80)) + " (" + std::to_string(found->second.size()) +
                                      " bytes)";
  };
  auto holds = [&](const std::string& name, const std::string& bytes) {
    auto found = files.find(name);
    return found != files.end() && found->second == bytes;
  };
  for (const Book* book : {&fixture.addr, &fixture.books}) {
    Expect(problems, holds(book->name, book->sorted), book->name + " is not sorted: it holds " + shown(book->name));
    Expect(problems,
           holds(book->backup, book->original) || (backups == Backups::OriginalsOrSorted && holds(book->backup, book->sorted)),
           book->backup + " is not the book it backs up: it holds " + shown(book->backup));
  }
  const std::set<std::string> names = {"ADDR.DB", "ADDR.BAK", "BOOKS.DB", "BOOKS.BAK", "ERRORINF.$$$"};
  for (const auto& [name, bytes] : files) Expect(problems, names.contains(name), name + " is left");
}

TEST_P(FileSystems, ACompleteRunLeavesTheFourFilesAndTheBooksModes) {
  const Fixture& fixture = StandardFixture();
  std::vector<std::string> problems;
  image_.Reset(fixture);
  struct stat before {};
  ::stat((books() / "ADDR.DB").c_str(), &before);
  RunResult run = RunBksort(books());
  ExpectSorted(problems, run, Files(), fixture, Backups::Originals);
  struct stat after {};
  ::stat((books() / "ADDR.DB").c_str(), &after);
  Expect(problems, (after.st_mode & 07777) == (before.st_mode & 07777),
         "ADDR.DB's mode is " + Octal(after.st_mode & 07777) + ", not the book's " + Octal(before.st_mode & 07777));
  // What the image holds, not only what its driver keeps in memory.
  if (auto failed = image_.Remount()) problems.push_back(*failed);
  ExpectSorted(problems, run, Files(), fixture, Backups::Originals);
  Record(Name("a complete run"), problems);
}

// A kill at each call, then a plain run, which settles what the kill left; and where the kill
// left a book's name empty, another program writes a fresh one-line book there first: then the
// run keeps the old lines and the fresh one, or refuses and touches nothing.
TEST_P(FileSystems, AKillAtAnyCallThenAPlainRunKeepsEveryLine) {
  const Fixture& fixture = StandardFixture();
  const Trace trace = image_.TraceRun(fixture);
  int kills = 0, emptied = 0, refused = 0;
  for (std::size_t i : Cuts(trace)) {
    std::vector<std::string> problems;
    image_.Reset(fixture);
    KilledAt(books(), trace, i);
    ++kills;
    const Entries afterKill = Files();
    ExpectLinesKept(problems, afterKill, fixture, "after the kill");
    std::vector<std::string> empty;
    for (const Book* book : {&fixture.addr, &fixture.books})
      if (!afterKill.contains(book->name)) empty.push_back(book->name);
    RunResult run = RunBksort(books());
    ExpectSorted(problems, run, Files(), fixture, Backups::OriginalsOrSorted);
    ExpectLinesKept(problems, Files(), fixture, "after the next run");
    Record(Name("killed at " + Describe(trace, i) + ", then a plain run"), problems);
    if (empty.empty()) continue;

    // The same kill again, then the fresh book.
    problems.clear();
    ++emptied;
    image_.Reset(fixture);
    KilledAt(books(), trace, i);
    for (const std::string& name : empty) {
      Expect(problems, !books().Exists(name), name + " is there after the second kill at the same call");
      books().Write(name, FreshLine + "\r\n");
    }
    const Entries laid = Files();
    run = RunBksort(books());
    const Entries afterRun = Files();
    ExpectLinesKept(problems, afterRun, fixture, "after the fresh book and a plain run", {FreshLine});
    if (run.exitCode != 0) {
      ++refused;
      Expect(problems, run.exitCode >= 160 && run.exitCode <= 175 && run.signal == 0,
             "the run with the fresh book ended neither complete nor refused: " + Outcome(run));
      Entries touched = afterRun;
      Entries before = laid;
      touched.erase("ERRORINF.$$$");
      before.erase("ERRORINF.$$$");
      Expect(problems, touched == before, "the run with the fresh book refused but changed the files");
    }
    Record(Name("killed at " + Describe(trace, i) + ", a fresh " + empty.front() + ", then a plain run"), problems);
  }
  std::printf("%s: %d kills, %d left a book's name empty, of whose runs with a fresh book %d refused\n",
              NameOf(GetParam()).c_str(), kills, emptied, refused);
  std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(, FileSystems, ::testing::Values(FileSystem::Ext4, FileSystem::Exfat),
                         [](const ::testing::TestParamInfo<FileSystem>& info) { return NameOf(info.param); });

}  // namespace
}  // namespace faults
