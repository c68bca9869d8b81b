// The books where people keep them: an ext4 image through a loop device (the control), and
// through FUSE exFAT and FAT (a memory card; no hard links, no rename flags, FAT no owners or
// modes and no flush), NTFS (a Windows partition; no rename flags) and sshfs of a local
// directory through a local ssh server (a network share; second names that are not the
// kernel's, no rename flags). On each, a complete run leaves the same four files; a run killed
// at any of its calls, or its file system's daemon killed there, then a plain run, keeps every
// line and leaves nothing over, also when another program writes a fresh book at a name the kill
// left empty; a new book torn by a power loss is settled, and a leftover with a line of its own
// is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "disk_image.h"
#include "os.h"

namespace faults {
namespace {

// What a mail client writes when it finds its book missing and the user adds an entry.
const std::string FreshLine =
    "fresh@example.org\xDE"
    "fresh\xDE"
    "Fresh Entry";

class FileSystems : public ::testing::TestWithParam<FileSystem> {
 protected:
  void SetUp() override {
    if (auto why = image_.Make())
      GTEST_SKIP() << "no " << NameOf(GetParam()) << " image can be mounted here: " << *why;
  }

  const testkit::ScratchDir& books() const { return image_.books(); }

  std::string Name(const std::string& what) const { return NameOf(GetParam()) + ": " + what; }

  DiskImage image_{GetParam()};
};

// The files of the image but lost+found, which only ext4 has. A FUSE daemon removes a file it
// hid while it was open (.fuse_hidden*) only once the kernel tells it of the close, which may
// come after a run has ended, and on a loaded machine seconds after: such a file is given ten
// seconds to go, but for those in `lasting`, left by a daemon that died before it could remove
// them.
Entries FilesOf(const DiskImage& image, const std::set<std::string>& lasting = {}) {
  auto hides = [&](const Entries& files) {
    for (const auto& [name, bytes] : files)
      if (name.starts_with(".fuse_hidden") && !lasting.contains(name)) return true;
    return false;
  };
  Entries files = image.books().Files();
  for (int wait = 0; image.ThroughFuse() && hides(files) && wait < 1000; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    files = image.books().Files();
  }
  files.erase("lost+found");
  return files;
}

std::string Outcome(const RunResult& run) {
  return "exit code " + std::to_string(run.exitCode) + ", signal " + std::to_string(run.signal) +
         ", standard output " + Visible(run.out) + ", standard error " + Visible(run.err);
}

// The last line of a transcript, without its line end.
std::string LastLine(const std::string& out) {
  const std::string line = out.substr(0, out.size() >= 2 ? out.size() - 2 : 0);
  return line.substr(line.rfind('\n') == std::string::npos ? 0 : line.rfind('\n') + 1);
}

// strace ends itself with the signal that ended the program.
void ExpectKilled(std::vector<std::string>& problems, const RunResult& run) {
  Expect(
      problems, run.signal == SIGKILL,
      "the program was not killed at the call: it ran differently from the trace; " + Outcome(run));
}

// Every line of both books of the fixture, and `more`, on the disk under some name.
void ExpectLinesKept(std::vector<std::string>& problems, const Entries& files,
                     const Fixture& fixture, const std::string& when,
                     const std::vector<std::string>& more = {}) {
  std::vector<std::string> lines = more;
  for (const Book* book : {&fixture.addr, &fixture.books})
    for (const std::string& line : LinesOf(book->original)) lines.push_back(line);
  std::vector<std::string> missing = LinesMissing(lines, files);
  std::string shown;
  for (const std::string& line : missing) shown += "\n  " + line;
  Expect(
      problems, missing.empty(),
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
                                : Visible(found->second.substr(0, 80)) + " (" +
                                      std::to_string(found->second.size()) + " bytes)";
  };
  auto holds = [&](const std::string& name, const std::string& bytes) {
    auto found = files.find(name);
    return found != files.end() && found->second == bytes;
  };
  for (const Book* book : {&fixture.addr, &fixture.books}) {
    Expect(problems, holds(book->name, book->sorted),
           book->name + " is not sorted: it holds " + shown(book->name));
    const bool backedUp =
        holds(book->backup, book->original) ||
        (backups == Backups::OriginalsOrSorted && holds(book->backup, book->sorted));
    Expect(problems, backedUp,
           book->backup + " is not the book it backs up: it holds " + shown(book->backup));
  }
  const std::set<std::string> names = {"ADDR.DB", "ADDR.BAK", "BOOKS.DB", "BOOKS.BAK",
                                       "ERRORINF.$$$"};
  for (const auto& [name, bytes] : files) Expect(problems, names.contains(name), name + " is left");
}

// What runtime learns that the file system cannot do from the calls a run makes there, asked in
// a child process of its own, since what is learned holds for the rest of the process.
std::set<std::string> Lacks(const testkit::ScratchDir& dir) {
  static const std::pair<os::Ability, const char*> names[] = {
      {os::Ability::SecondNames, "SecondNames"},
      {os::Ability::Exchange, "Exchange"},
      {os::Ability::RenameNoReplace, "RenameNoReplace"},
      {os::Ability::Locks, "Locks"},
      {os::Ability::Owners, "Owners"},
      {os::Ability::Modes, "Modes"},
      {os::Ability::Flush, "Flush"},
      {os::Ability::LookThroughNoLink, "LookThroughNoLink"},
      {os::Ability::RemoveOpenFiles, "RemoveOpenFiles"},
  };
  int ends[2];
  if (::pipe(ends) != 0) return {"<no pipe>"};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(1);
    int handle, other, book;
    std::size_t written;
    os::FileStatus status;
    if (os::OpenExisting("ADDR.DB", false, book, status) != 0 ||
        os::CreateFile("PROBE.A", true, handle) != 0 ||
        os::CreateFile("PROBE.C", true, other) != 0 ||
        os::Write(handle, "probe\r\n", 7, written) != 0 || os::LookAtOpen(handle, status) != 0)
      ::_exit(2);
    os::LockFile(handle);
    os::FlushFile(handle);
    os::SetPermissions(handle, {0640, status.permissions.owner, status.permissions.group});
    os::Link("PROBE.A", "PROBE.B");
    os::Exchange("PROBE.A", "PROBE.C");
    os::Move("PROBE.C", "PROBE.D");
    std::string lacks;
    for (const auto& [ability, name] : names)
      if (os::Cannot(ability)) lacks += std::string(name) + "\n";
    ssize_t ignored = ::write(ends[1], lacks.data(), lacks.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {"<the probe failed: " + std::to_string(status) + ">"};
  std::set<std::string> lacks;
  for (const std::string& line : LinesOf(out)) lacks.insert(line);
  return lacks;
}

// Each kind's lacks, learned inside runtime from what its calls answer; a second name that is
// not the same file (sshfs) is taken back.
TEST_P(FileSystems, RuntimeLearnsWhatTheFileSystemCannotDo) {
  const std::map<FileSystem, std::set<std::string>> expected = {
      {FileSystem::Ext4, {}},
      {FileSystem::Exfat, {"SecondNames", "Exchange", "RenameNoReplace", "RemoveOpenFiles"}},
      {FileSystem::Fat,
       {"SecondNames", "Exchange", "RenameNoReplace", "Owners", "Modes", "Flush",
        "RemoveOpenFiles"}},
      {FileSystem::Ntfs, {"Exchange", "RenameNoReplace", "RemoveOpenFiles"}},
      {FileSystem::Sshfs, {"SecondNames", "Exchange", "RenameNoReplace", "RemoveOpenFiles"}},
  };
  image_.Reset(StandardFixture());
  const std::set<std::string> lacks = Lacks(books());
  std::string shown;
  for (const std::string& lack : lacks) shown += " " + lack;
  EXPECT_EQ(lacks, expected.at(GetParam())) << "learned:" << shown;
  if (lacks.contains("SecondNames")) {
    EXPECT_FALSE(books().Exists("PROBE.B"));
  }
}

TEST_P(FileSystems, ACompleteRunLeavesTheFourFilesAndTheBooksModes) {
  const Fixture& fixture = StandardFixture();
  std::vector<std::string> problems;
  image_.Reset(fixture);
  struct stat before {};
  ::stat((books() / "ADDR.DB").c_str(), &before);
  RunResult run = RunBksort(books());
  ExpectSorted(problems, run, FilesOf(image_), fixture, Backups::Originals);
  struct stat after {};
  ::stat((books() / "ADDR.DB").c_str(), &after);
  Expect(problems, (after.st_mode & 07777) == (before.st_mode & 07777),
         "ADDR.DB's mode is " + Octal(after.st_mode & 07777) + ", not the book's " +
             Octal(before.st_mode & 07777));
  // What the image holds, not only what its driver keeps in memory.
  if (auto failed = image_.Remount()) problems.push_back(*failed);
  ExpectSorted(problems, run, FilesOf(image_), fixture, Backups::Originals);
  Record(Name("a complete run"), problems);
  // The next run backs up the sorted book, whose name its own backup leaves.
  problems.clear();
  ExpectSorted(problems, RunBksort(books()), FilesOf(image_), fixture, Backups::OriginalsOrSorted);
  Record(Name("a second run after it"), problems);
}

// A trace of a complete run that another one repeats call for call: on a loaded machine a FUSE
// file system now and then splits a read in two, and a trace with one call too many would send
// the kills of its last calls past the end of every run.
Trace SteadyTrace(const DiskImage& image, const Fixture& fixture) {
  auto calls = [](const Trace& trace) {
    std::vector<std::string> names;
    for (std::size_t i = trace.programStart; i < trace.calls.size(); ++i)
      if (trace.calls[i].ours) names.push_back(trace.calls[i].name);
    return names;
  };
  std::vector<Trace> traces = {image.TraceRun(fixture)};
  for (int more = 0; more < 3; ++more) {
    traces.push_back(image.TraceRun(fixture));
    for (std::size_t i = 0; i + 1 < traces.size(); ++i)
      if (calls(traces[i]) == calls(traces.back())) return traces.back();
  }
  return traces.back();
}

// What came of the kill at one call: the problems of the plain run after it and, where the kill
// left a book's name empty, of the run after a fresh book was written there.
struct Killed {
  std::vector<std::string> plain;
  std::vector<std::string> empty;  // the names it left empty
  std::vector<std::string> fresh;
  std::string refusal;  // the fresh book's run's report line, if it refused
};

// How often a case is tried whose run did not meet the traced call.
constexpr int KillTries = 5;

// The books laid anew and the run killed at call `i`. A FUSE or network file system under load
// now and then splits a read the trace made in one, and the run then passes the call: the case
// is tried again, a few times.
RunResult ResetAndKillAt(const DiskImage& image, const Fixture& fixture, const Trace& trace,
                         std::size_t i) {
  RunResult cut;
  for (int attempt = 0; attempt < KillTries && (attempt == 0 || cut.signal != SIGKILL); ++attempt) {
    image.Reset(fixture);
    cut = KilledAt(image.books(), trace, i);
  }
  return cut;
}

Killed KillThenRun(const DiskImage& image, const Fixture& fixture, const Trace& trace,
                   std::size_t i) {
  Killed killed;
  const testkit::ScratchDir& books = image.books();
  auto files = [&] { return FilesOf(image); };
  RunResult cut = ResetAndKillAt(image, fixture, trace, i);
  ExpectKilled(killed.plain, cut);
  const Entries afterKill = files();
  ExpectLinesKept(killed.plain, afterKill, fixture, "after the kill");
  for (const Book* book : {&fixture.addr, &fixture.books})
    if (!afterKill.contains(book->name)) killed.empty.push_back(book->name);
  RunResult run = RunBksort(books);
  ExpectSorted(killed.plain, run, files(), fixture, Backups::OriginalsOrSorted);
  ExpectLinesKept(killed.plain, files(), fixture, "after the next run");
  if (killed.empty.empty()) return killed;

  // The same kill again, then the fresh book.
  ExpectKilled(killed.fresh, ResetAndKillAt(image, fixture, trace, i));
  for (const std::string& name : killed.empty) {
    Expect(killed.fresh, !books.Exists(name),
           name + " is there after the second kill at the same call");
    books.Write(name, FreshLine + "\r\n");
  }
  const Entries laid = files();
  run = RunBksort(books);
  const Entries afterRun = files();
  ExpectLinesKept(killed.fresh, afterRun, fixture, "after the fresh book and a plain run",
                  {FreshLine});
  if (run.exitCode == 0) return killed;
  // A refusal keeps every line only by touching nothing of the book it refused.
  killed.refusal = LastLine(run.out);
  Expect(killed.fresh, run.exitCode >= 160 && run.exitCode <= 175 && run.signal == 0,
         "the run with the fresh book ended neither complete nor refused: " + Outcome(run));
  auto same = [&](const std::string& name) {
    return afterRun.contains(name) ? laid.contains(name) && laid.at(name) == afterRun.at(name)
                                   : !laid.contains(name);
  };
  for (const std::string& name : killed.empty) {
    const std::string stem = name.substr(0, name.find('.'));
    for (const std::string& held : {name, stem + ".BAK", stem + ".NEW"})
      Expect(killed.fresh, same(held),
             "the run refused (" + killed.refusal + ") but changed " + held);
  }
  return killed;
}

// A kill at each call, then a plain run, which settles what the kill left; and where the kill
// left a book's name empty, another program writes a fresh one-line book there first: then the
// run keeps the old lines and the fresh one, or refuses and touches nothing.
TEST_P(FileSystems, AKillAtAnyCallThenAPlainRunKeepsEveryLine) {
  const Fixture& fixture = StandardFixture();
  const Trace trace = SteadyTrace(image_, fixture);
  const std::vector<std::size_t> cuts = Cuts(trace);
  const std::vector<Killed> outcomes = SideBySide<Killed>(
      image_, MoreImages, cuts.size(),
      [&](DiskImage& image, std::size_t n) { return KillThenRun(image, fixture, trace, cuts[n]); });
  int emptied = 0;
  std::map<std::string, int> refusals;  // by the report line
  for (std::size_t n = 0; n < cuts.size(); ++n) {
    const Killed& killed = outcomes[n];
    const std::string at = "killed at " + Describe(trace, cuts[n]);
    Record(Name(at + ", then a plain run"), killed.plain);
    if (killed.empty.empty()) continue;
    ++emptied;
    if (!killed.refusal.empty()) ++refusals[killed.refusal];
    Record(Name(at + ", a fresh " + killed.empty.front() + ", then a plain run"), killed.fresh);
  }
  std::string refused;
  for (const auto& [line, count] : refusals)
    refused += ", " + std::to_string(count) + " refused with " + line;
  std::printf("%s: %zu kills, %d left a book's name empty; of the runs with a fresh book there%s\n",
              NameOf(GetParam()).c_str(), cuts.size(), emptied,
              refused.empty() ? ", none refused" : refused.c_str());
  std::fflush(stdout);
}

// What came of the daemon's death at one call.
struct DaemonKilled {
  std::vector<std::string> problems;
  bool unwritable = false;  // the file system mounted again could take no new file
};

// The run held right after call `i`, its file system's daemon killed there, the run let go
// into a file system that answers nothing, and the file system mounted again as the user
// would, with a fresh daemon (a FAT card checked first).
DaemonKilled DaemonKilledThenRun(DiskImage& image, const Fixture& fixture, const Trace& trace,
                                 std::size_t i) {
  DaemonKilled killed;
  std::vector<std::string>& problems = killed.problems;
  // What a killed fusefat leaves, even once checked, fills the card's root directory over many
  // cases: each case on FAT starts from a fresh card.
  if (image.fs() == FileSystem::Fat) {
    if (auto failed = image.Remake()) {
      problems.push_back(*failed);
      return killed;
    }
  }
  // A loaded file system may split a read the trace made in one: then the case again.
  bool held = false;
  for (int attempt = 0; attempt < KillTries && !held; ++attempt) {
    image.Reset(fixture);
    testkit::RunOptions options;
    options.hold = testkit::Hold{tracekit::StraceSet(trace.calls[i].name), trace.Occurrence(i)};
    testkit::Launch run(image.books(), {testkit::BksortPath()}, options);
    held = run.WaitHeld();
    if (held) image.KillDaemon();
    run.Finish();
  }
  Expect(problems, held,
         "the program did not stop after the call: it ran differently from the trace");
  if (!held) return killed;
  if (auto failed = image.Remount()) {
    problems.push_back(*failed);
    return killed;
  }
  const testkit::ScratchDir& books = image.books();
  const Entries afterDeath = books.Files();
  std::set<std::string> lasting;
  for (const auto& [name, bytes] : afterDeath)
    if (name.starts_with(".fuse_hidden")) lasting.insert(name);
  auto files = [&] { return FilesOf(image, lasting); };
  ExpectLinesKept(problems, files(), fixture, "after the daemon's death");
  if (image.fs() == FileSystem::Fat) {
    // The check keeps lost clusters as FSCKnnnn.REC files, the user's to look at. After some
    // deaths fusefat can no longer make a file in the directory it left, checked or not (it
    // marks a removed long name's entry as the directory's end): no run can complete there,
    // and only the lines are checked, before and after a plain run.
    for (const auto& [name, bytes] : files())
      if (name.starts_with("FSCK") && name.ends_with(".REC")) ::unlink((books / name).c_str());
    killed.unwritable = !testkit::WriteFile(books / "PROBE.TMP", "probe");
    ::unlink((books / "PROBE.TMP").c_str());
    if (killed.unwritable) {
      RunBksort(books);
      ExpectLinesKept(problems, files(), fixture, "after the next run");
      return killed;
    }
  }
  RunResult run = RunBksort(books);
  ExpectSorted(problems, run, files(), fixture, Backups::OriginalsOrSorted);
  ExpectLinesKept(problems, files(), fixture, "after the next run");
  return killed;
}

// The file system's daemon killed right after each call of a run, as a crash of the file
// system or a card pulled out would end it; then a remount and a plain run settle what it left.
TEST_P(FileSystems, TheDaemonKilledAtAnyCallThenARemountAndAPlainRunKeepEveryLine) {
  if (!image_.ThroughFuse())
    GTEST_SKIP() << NameOf(GetParam()) << " is the kernel's own: no daemon";
  const Fixture& fixture = StandardFixture();
  const Trace trace = SteadyTrace(image_, fixture);
  const std::vector<std::size_t> cuts = Cuts(trace);
  const std::vector<DaemonKilled> outcomes = SideBySide<DaemonKilled>(
      image_, MoreImages, cuts.size(), [&](DiskImage& image, std::size_t n) {
        return DaemonKilledThenRun(image, fixture, trace, cuts[n]);
      });
  int unwritable = 0;
  for (std::size_t n = 0; n < cuts.size(); ++n) {
    unwritable += outcomes[n].unwritable;
    Record(
        Name("the daemon killed after " + Describe(trace, cuts[n]) + ", a remount and a plain run"),
        outcomes[n].problems);
  }
  std::printf("%s: the daemon killed at %zu calls; after %d the file system took no new file\n",
              NameOf(GetParam()).c_str(), cuts.size(), unwritable);
  std::fflush(stdout);
}

// What a power loss leaves of a new book where the file system writes its size before its
// bytes: the size with zeros or a cut where the bytes should be.
struct Torn {
  std::string what;
  const Book* book;
  std::string bytes;  // under the book's new name
};

std::vector<Torn> TornBooks(const Fixture& fixture) {
  const std::string& sorted = fixture.addr.sorted;
  const std::size_t size = sorted.size();
  std::vector<Torn> torn = {
      {"its size, of zeros", &fixture.addr, std::string(size, '\0')},
      {"its first half, then zeros to its size", &fixture.addr,
       sorted.substr(0, size / 2) + std::string(size - size / 2, '\0')},
      {"its size, of zeros", &fixture.books, std::string(fixture.books.sorted.size(), '\0')},
      {"zeros, short of its size", &fixture.addr, std::string(size / 2, '\0')},
      {"its first half, then zeros short of its size", &fixture.addr,
       sorted.substr(0, size / 2) + std::string(size / 4, '\0')},
      {"nothing", &fixture.addr, ""},
      {"its first byte", &fixture.addr, sorted.substr(0, 1)},
      {"all but its last byte", &fixture.addr, sorted.substr(0, size - 1)},
  };
  // Cut at each line's end, inside it and right after it.
  for (std::size_t end = sorted.find('\n'); end != std::string::npos;
       end = sorted.find('\n', end + 1))
    for (std::size_t cut : {end - 1, end + 1, end + 2})
      if (cut < size)
        torn.push_back(
            {"cut after " + std::to_string(cut) + " bytes", &fixture.addr, sorted.substr(0, cut)});
  return torn;
}

// A new book torn by a power loss beside its whole book is the program's own unfinished write:
// one plain run removes it and completes.
TEST_P(FileSystems, ATornNewBookBesideAWholeBookIsSettledByOnePlainRun) {
  const Fixture& fixture = StandardFixture();
  const std::vector<Torn> torn = TornBooks(fixture);
  const std::vector<std::vector<std::string>> outcomes = SideBySide<std::vector<std::string>>(
      image_, MoreImages, torn.size(), [&](DiskImage& image, std::size_t n) {
        std::vector<std::string> problems;
        image.Reset(fixture);
        image.books().Write(torn[n].book->fresh, torn[n].bytes);
        RunResult run = RunBksort(image.books());
        ExpectSorted(problems, run, FilesOf(image), fixture, Backups::Originals);
        return problems;
      });
  for (std::size_t n = 0; n < torn.size(); ++n)
    Record(Name(torn[n].book->fresh + " of " + torn[n].what + ", then a plain run"), outcomes[n]);
}

// A leftover that holds a line neither the book nor its backup has may be its only copy: the
// run refuses it and touches nothing.
TEST_P(FileSystems, ALeftoverWithALineOfItsOwnIsRefused) {
  const Fixture& fixture = StandardFixture();
  const std::string own =
      "own@example.org\xDE"
      "own\xDE"
      "A Line Of Its Own\r\n";
  const std::vector<std::pair<std::string, std::string>> leftovers = {
      {"the sorted book and a line of its own", fixture.addr.sorted + own},
      {"a line of its own", own},
  };
  for (const auto& [what, bytes] : leftovers) {
    std::vector<std::string> problems;
    image_.Reset(fixture);
    books().Write(fixture.addr.fresh, bytes);
    const Entries laid = FilesOf(image_);
    RunResult run = RunBksort(books());
    Expect(problems,
           run.exitCode == 165 && LastLine(run.out) == "Create : ADDR.NEW. Dos Error Code 17",
           "the run did not refuse the leftover: " + Outcome(run));
    Entries left = FilesOf(image_);
    left.erase("ERRORINF.$$$");
    Expect(problems, left == laid, "the run that refused the leftover changed the files");
    Record(Name("ADDR.NEW of " + what), problems);
  }
}

INSTANTIATE_TEST_SUITE_P(, FileSystems,
                         ::testing::Values(FileSystem::Ext4, FileSystem::Exfat, FileSystem::Fat,
                                           FileSystem::Ntfs, FileSystem::Sshfs),
                         [](const ::testing::TestParamInfo<FileSystem>& info) {
                           return NameOf(info.param);
                         });

}  // namespace
}  // namespace faults
