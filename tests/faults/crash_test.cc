// Crashes on real file systems: an ext4, xfs or btrfs image mounted through a loop device,
// the program stopped after one of its system calls, the file system shut down as by a power
// loss (its log written out first, or lost), the program killed, the file system mounted
// again. Every book must then be whole, and one more ordinary run must sort it.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "disk_image.h"

namespace faults {
namespace {

// ---------------------------------------------------------------------------------------
// What must hold after a crash

// The names a run may leave on the image.
const std::set<std::string> NamesOnTheImage = {"ADDR.DB",      "ADDR.BAK",  "ADDR.NEW",
                                               "BOOKS.DB",     "BOOKS.BAK", "BOOKS.NEW",
                                               "ERRORINF.$$$", "lost+found"};

// Each book's bytes, as they were or as a complete run writes them, under its own name, its
// backup name or the name its new content is written under.
void ExpectWhole(std::vector<std::string>& problems, const Entries& files, const Fixture& fixture,
                 const std::string& when) {
  for (const Book* book : {&fixture.addr, &fixture.books}) {
    const std::string names[] = {book->name, book->backup, NewName(*book)};
    bool whole = false;
    for (const std::string& name : names) {
      auto found = files.find(name);
      whole = whole || (found != files.end() &&
                        (found->second == book->original || found->second == book->sorted));
    }
    if (whole) continue;
    std::string held;
    for (const std::string& name : names) {
      auto found = files.find(name);
      held += " " + name + ": " +
              (found == files.end() ? "missing"
                                    : Visible(found->second.substr(0, 80)) + " (" +
                                          std::to_string(found->second.size()) + " bytes)");
    }
    problems.push_back(InvariantTag + when + ": " + book->name + " is lost;" + held);
  }
  for (const auto& [name, bytes] : files)
    Expect(problems, NamesOnTheImage.contains(name), when + ": " + name + " should not be there");
}

// A book the transcript has reported written is on the disk: sorted, its original the backup.
void ExpectDurable(std::vector<std::string>& problems, const Entries& files, const Book& book,
                   const std::string& when) {
  auto holds = [&](const std::string& name, const std::string& bytes) {
    auto found = files.find(name);
    return found != files.end() && found->second == bytes;
  };
  Expect(problems, holds(book.name, book.sorted) && holds(book.backup, book.original),
         when + ": " + book.name + " was reported written, but " + book.name + " holds " +
             (files.contains(book.name) ? std::to_string(files.at(book.name).size()) + " bytes"
                                        : "nothing") +
             " and " + book.backup + " " +
             (files.contains(book.backup) ? std::to_string(files.at(book.backup).size()) + " bytes"
                                          : "nothing"));
}

// How many books the transcript had reported written after this many bytes.
int BooksReported(std::size_t transcriptBytes) {
  int books = 0;
  for (int book : {1, 2})
    if (transcriptBytes >= TranscriptThrough("writing...\r\naddressbook closed\r\n", book))
      books = book;
  return books;
}

// One more ordinary run settles whatever the crash left: it completes, both books sorted under
// their own names, nothing left under the new names.
void ExpectNextRun(std::vector<std::string>& problems, const RunResult& run, const Entries& files,
                   const Fixture& fixture) {
  ExpectWhole(problems, files, fixture, "after the next run");
  Expect(problems, run.exitCode == 0 && run.out == FullTranscript() && run.err.empty(),
         "the next run ended with exit code " + std::to_string(run.exitCode) + ", signal " +
             std::to_string(run.signal) + ", standard output " + Visible(run.out) +
             ", standard error " + Visible(run.err));
  for (const Book* book : {&fixture.addr, &fixture.books}) {
    auto found = files.find(book->name);
    Expect(problems, found != files.end() && found->second == book->sorted,
           "after the next run " + book->name + " is not sorted");
    Expect(problems, !files.contains(NewName(*book)),
           "after the next run " + NewName(*book) + " is left");
  }
}

// ---------------------------------------------------------------------------------------
// The cases

enum class Size { Small, Large };
struct Case {
  FileSystem fs;
  Size size;
  Journal journal;
};

std::string Label(const Case& c) {
  return std::string(c.size == Size::Small ? "SmallBook" : "LargeBook") +
         (c.journal == Journal::Flushed ? "JournalFlushed" : "JournalLost");
}
void PrintTo(const Case& c, std::ostream* out) { *out << NameOf(c.fs) << "/" << Label(c); }

// The four cases on one file system.
auto CasesOn(FileSystem fs) {
  return ::testing::Values(
      Case{fs, Size::Small, Journal::Flushed}, Case{fs, Size::Small, Journal::Lost},
      Case{fs, Size::Large, Journal::Flushed}, Case{fs, Size::Large, Journal::Lost});
}

// The standard fixture with an ADDR.DB of about 2 MB, its lines out of order.
Fixture LargeFixture() {
  constexpr int Lines = 3300;
  std::vector<std::string> lines;
  for (int i = 0; i < Lines; ++i) {
    char alias[16];
    std::snprintf(alias, sizeof alias, "alias%05d", (i * 1237) % Lines);  // a permutation
    lines.push_back("user" + std::to_string(i) + "@example.org\xDE" + alias + "\xDE" + "Name " +
                    std::to_string(i) + " " +
                    std::string(560 + i % 80, static_cast<char>('a' + i % 26)));
  }
  Fixture fixture = StandardFixture();
  fixture.addr.original = Crlf(lines);
  fixture.addr.sorted = SortedBy(lines, 1);
  return fixture;
}

const Fixture& FixtureOf(Size size) {
  static const Fixture large = LargeFixture();
  return size == Size::Small ? StandardFixture() : large;
}

// What one crash showed: its problems, and which of the checks held.
struct Outcome {
  bool tried = false;
  std::vector<std::string> problems;
  bool checked = false;  // the image could be mounted again
  bool wholeAfterCrash = false;
  bool reportedOnDisk = false;
  bool wholeAfterNextRun = false;
};

// Runs bksort on the image until it has made the call `cut` of the trace, shuts the file
// system down and kills the program. Returns the bytes of the transcript it had written by then.
std::size_t CrashAfter(const DiskImage& image, Journal journal, const Trace& trace, std::size_t cut,
                       std::vector<std::string>& problems) {
  testkit::RunOptions options;
  options.hold = testkit::Hold{tracekit::StraceSet(trace.calls[cut].name), trace.Occurrence(cut)};
  testkit::Launch run(image.books(), {testkit::BksortPath()}, options);
  Expect(problems, run.WaitHeld(),
         "the program did not stop after the call: it ran differently from the trace");
  if (auto failed = image.ShutDown(journal)) problems.push_back(*failed);
  run.Kill();
  return cut + 1 < trace.calls.size() ? trace.calls[cut + 1].stdoutBefore : FullTranscript().size();
}

// Mounts the file system again and checks the books, then once more after an ordinary run.
void CheckAfterCrash(DiskImage& image, const Fixture& fixture, std::size_t transcriptBytes,
                     Outcome& outcome) {
  std::vector<std::string>& problems = outcome.problems;
  if (auto failed = image.Remount()) {
    problems.push_back(*failed);
    return;
  }
  outcome.checked = true;
  const Entries afterCrash = image.books().Files();
  const std::size_t before = problems.size();
  ExpectWhole(problems, afterCrash, fixture, "after the crash");
  outcome.wholeAfterCrash = problems.size() == before;
  const std::size_t beforeDurable = problems.size();
  const Book* books[] = {&fixture.addr, &fixture.books};
  for (int i = 0; i < BooksReported(transcriptBytes); ++i)
    ExpectDurable(problems, afterCrash, *books[i], "after the crash");
  outcome.reportedOnDisk = problems.size() == beforeDurable;

  const std::size_t beforeNextRun = problems.size();
  RunResult next = RunBksort(image.books());
  ExpectNextRun(problems, next, image.books().Files(), fixture);
  outcome.wholeAfterNextRun = problems.size() == beforeNextRun;
}

class Crash : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (auto why = image_.Make())
      GTEST_SKIP() << "no " << NameOf(GetParam().fs) << " image can be mounted here: " << *why;
  }

  void TearDown() override {
    if (tally_.cuts == 0) return;
    std::printf(
        "%s/%s: %d cuts tried, states whole after the crash %d, after the next run %d; every book "
        "reported written on the disk after %d\n",
        NameOf(GetParam().fs).c_str(),
        ::testing::UnitTest::GetInstance()->current_test_info()->name(), tally_.cuts,
        tally_.wholeAfterCrash, tally_.wholeAfterNextRun, tally_.reportedOnDisk);
    std::fflush(stdout);
  }

  // Counts the outcome for the closing line and turns its problems into failures.
  void Count(const std::string& what, Outcome outcome) {
    if (!outcome.tried)
      outcome.problems.push_back("not tried: every image was lost to a failed mount");
    tally_.cuts += outcome.checked;
    tally_.wholeAfterCrash += outcome.checked && outcome.wholeAfterCrash;
    tally_.reportedOnDisk += outcome.checked && outcome.reportedOnDisk;
    tally_.wholeAfterNextRun += outcome.checked && outcome.wholeAfterNextRun;
    Record(NameOf(GetParam().fs) + ": " + what +
               (GetParam().journal == Journal::Flushed ? ", log flushed" : ", log lost"),
           outcome.problems);
  }

  DiskImage image_{GetParam().fs};
  struct {
    int cuts = 0;
    int wholeAfterCrash = 0;
    int wholeAfterNextRun = 0;
    int reportedOnDisk = 0;
  } tally_;
};

TEST_P(Crash, AfterAnyCallEveryBookIsWholeAndTheNextRunSortsIt) {
  const Fixture& fixture = FixtureOf(GetParam().size);
  const Trace trace = image_.TraceRun(fixture);
  // The large book at every tenth of its reads and writes and at each other call; under the
  // sanitizers, whose checks the small book's cuts take through every state, at every tenth
  // call of any kind, for there each of its cuts costs several times as much.
  const std::vector<std::size_t> cuts =
      GetParam().size == Size::Small
          ? Cuts(trace)
          : Cuts(trace, 10, AddressSanitizer ? Thinned::AllCalls : Thinned::ReadsAndWrites);
  const Journal journal = GetParam().journal;
  const std::vector<Outcome> outcomes =
      SideBySide<Outcome>(image_, MoreImages, cuts.size(), [&](DiskImage& image, std::size_t n) {
        Outcome outcome;
        outcome.tried = true;
        image.Reset(fixture);
        CheckAfterCrash(image, fixture,
                        CrashAfter(image, journal, trace, cuts[n], outcome.problems), outcome);
        return outcome;
      });
  for (std::size_t n = 0; n < cuts.size(); ++n)
    Count("stopped after " + Describe(trace, cuts[n]), outcomes[n]);
}

// A power loss right after the run has ended: both books were reported written, so both are
// on the disk.
TEST_P(Crash, RightAfterACompleteRunBothBooksAreOnTheDisk) {
  const Fixture& fixture = FixtureOf(GetParam().size);
  Outcome outcome;
  outcome.tried = true;
  image_.Reset(fixture);
  RunResult run = RunBksort(image_.books());
  Expect(outcome.problems, run.exitCode == 0 && run.out == FullTranscript(),
         "the run did not complete: exit code " + std::to_string(run.exitCode) + ", " +
             Visible(run.out));
  if (auto failed = image_.ShutDown(GetParam().journal)) outcome.problems.push_back(*failed);
  CheckAfterCrash(image_, fixture, run.out.size(), outcome);
  Count("shut down after a complete run", outcome);
}

auto Named = [](const ::testing::TestParamInfo<Case>& info) { return Label(info.param); };
INSTANTIATE_TEST_SUITE_P(Ext4, Crash, CasesOn(FileSystem::Ext4), Named);
INSTANTIATE_TEST_SUITE_P(Xfs, Crash, CasesOn(FileSystem::Xfs), Named);
INSTANTIATE_TEST_SUITE_P(Btrfs, Crash, CasesOn(FileSystem::Btrfs), Named);

}  // namespace
}  // namespace faults
