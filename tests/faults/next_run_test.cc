// What a fault leaves behind, and the run after it: each case starts from the state a fault
// leaves (a kill, a refused call, a second run, a changed book, a hostile name, no console)
// and then runs bksort once more, plainly, as a startup script would. After every run each
// original book's lines are under its own name or its backup, byte for byte, and a run that
// meets a book left unfinished or not a book refuses it rather than take it for whole.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_kit.h"

namespace faults {
namespace {

using testkit::FullTranscript;
using testkit::RunBksort;
using testkit::RunOptions;
using testkit::RunResult;
using testkit::ScratchDir;
using testkit::User;
using testkit::Visible;

const std::string ReportName = "ERRORINF.$$$";
const std::size_t OpeningLines =
    testkit::TitleLines().size() + 2;  // and the empty line of LoadBook

std::string Ended(const RunResult& run) {
  return "exit code " + std::to_string(run.exitCode) + ", signal " + std::to_string(run.signal) +
         ", standard output ending " +
         Visible(run.out.substr(run.out.size() > 80 ? run.out.size() - 80 : 0)) +
         ", standard error " + Visible(run.err.substr(0, 120));
}

// Without root the test cannot read a book a run left with no permission bits: it lends its
// owner read permission while the test looks, and takes it back.
class Readable {
 public:
  explicit Readable(const ScratchDir& dir) {
    if (::geteuid() == 0) return;
    DIR* d = ::opendir(dir.path().c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      std::string path = dir / e->d_name;
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0 &&
          st.st_uid == ::geteuid() && ::chmod(path.c_str(), 0400) == 0)
        lent_.push_back(path);
    }
    ::closedir(d);
  }
  ~Readable() {
    for (const std::string& path : lent_) ::chmod(path.c_str(), 0);
  }
  Readable(const Readable&) = delete;
  Readable& operator=(const Readable&) = delete;

 private:
  std::vector<std::string> lent_;
};

// One entry of a directory: its mode bits and what ScratchDir::Files shows of it.
struct Entry {
  mode_t mode = 0;
  std::string bytes;
  bool operator==(const Entry&) const = default;
};
using Entries = std::map<std::string, Entry>;

Entries Snapshot(const ScratchDir& dir) {
  Entries entries;
  DIR* d = ::opendir(dir.path().c_str());
  if (d == nullptr) return entries;
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    if (std::string(e->d_name) != "." && std::string(e->d_name) != ".." &&
        ::lstat((dir / e->d_name).c_str(), &st) == 0)
      entries[e->d_name].mode = st.st_mode & 07777;
  }
  ::closedir(d);
  Readable lent(dir);
  for (const auto& [name, bytes] : dir.Files()) entries[name].bytes = bytes;
  return entries;
}

std::string Shown(const Entry& e) {
  return Octal(e.mode) + " " + Visible(e.bytes.substr(0, 80)) + " (" +
         std::to_string(e.bytes.size()) + " bytes)";
}

void ExpectEntries(std::vector<std::string>& problems, const Entries& found,
                   const Entries& expected, const std::string& where) {
  for (const auto& [name, entry] : found) {
    auto want = expected.find(name);
    if (want == expected.end()) {
      problems.push_back(where + name + " should not be there; it is " + Shown(entry));
    } else if (!(want->second == entry)) {
      problems.push_back(where + name + " is " + Shown(entry) + ", expected " +
                         Shown(want->second));
    }
  }
  for (const auto& [name, entry] : expected)
    if (!found.contains(name)) problems.push_back(where + name + " is missing");
}

// What a name leads to: its bytes when it is, or leads to, a regular file.
std::optional<std::string> BytesThrough(const ScratchDir& dir, const std::string& name) {
  struct stat st;
  if (::stat((dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Readable lent(dir);
  return dir.Read(name);
}

// A book's lines in file order, its end mark dropped.
std::vector<std::string> LinesIn(std::string bytes) {
  if (!bytes.empty() && bytes.back() == '\x1A') bytes.pop_back();
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = bytes.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(bytes.substr(at, end - at));
  if (at < bytes.size()) lines.push_back(bytes.substr(at));
  return lines;
}

std::vector<std::string> SortedLines(const std::string& bytes) {
  std::vector<std::string> lines = LinesIn(bytes);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A book whose lines must never be lost: its names and its bytes when the fault struck.
struct Tracked {
  std::string name;
  std::string backup;
  std::string original;
};

std::vector<Tracked> TrackedOf(const Fixture& f) {
  return {{f.addr.name, f.addr.backup, f.addr.original},
          {f.books.name, f.books.backup, f.books.original}};
}

void ExpectKept(std::vector<std::string>& problems, const ScratchDir& dir,
                const std::vector<Tracked>& books, const std::string& where) {
  for (const Tracked& t : books) {
    bool kept = false;
    for (const std::string& name : {t.name, t.backup}) {
      std::optional<std::string> bytes = BytesThrough(dir, name);
      kept = kept || (bytes && SortedLines(*bytes) == SortedLines(t.original));
    }
    Expect(problems, kept,
           where + "the lines of " + t.name + " are under neither " + t.name + " nor " + t.backup);
  }
}

// A plain run that refuses a book at its OpenRead, with the error code it reports.
struct Refused {
  std::string name;
  int code;
};

struct Cycle {
  std::string name, backup, fresh;
  int field;
};
const Cycle Cycles[] = {{"ADDR.DB", "ADDR.BAK", "ADDR.NEW", 1},
                        {"BOOKS.DB", "BOOKS.BAK", "BOOKS.NEW", 0}};

// Plain runs in `dir` as `user` (the test's own user when none). The first runs refuse the books
// `refused` names, one each, at their OpenRead with nothing moved; the run after them completes:
// each book is moved to its backup and rewritten sorted, with its mode, and what an interrupted
// run left under a new book's name goes (where the book's name is empty, it is the book). Where
// a refused book is whole under its backup name, the operator's recovery (mv -f BACKUP NAME)
// must give it back byte for byte before the next run. Returns whether a run completed.
bool NextRuns(const ScratchDir& dir, const std::vector<Tracked>& books,
              const std::optional<User>& user, std::vector<std::string>& problems,
              const std::vector<Refused>& refused = {}) {
  for (std::size_t round = 0; round < 3; ++round) {
    const std::string where =
        round == 0 ? "next run: " : "run after mv -f " + std::to_string(round) + ": ";
    Entries expected = Snapshot(dir);
    std::optional<int> code;
    int refusedAt = 0;
    for (int k = 0; k < 2 && !code; ++k) {
      const Cycle& c = Cycles[k];
      // What an interrupted run left under the new book's name goes; where the book's name is
      // empty, it is the book, sorted already, and the backup stays.
      const bool completes = expected.contains(c.fresh) && !expected.contains(c.name);
      if (completes) {
        expected[c.name] = expected[c.fresh];
        expected.erase(c.fresh);
        continue;
      }
      expected.erase(c.fresh);
      if (round < refused.size() && refused[round].name == c.name) code = refused[round].code;
      if (code) {
        refusedAt = k + 1;
        break;
      }
      struct stat st;
      ::stat((dir / c.name).c_str(), &st);
      expected[c.backup] = expected[c.name];
      expected[c.name] =
          Entry{st.st_mode & 07777, SortedBy(LinesIn(*BytesThrough(dir, c.name)), c.field)};
    }
    RunOptions options;
    options.user = user;
    options.timeoutSeconds = 5;  // a run that opens a FIFO may wait for ever
    RunResult run = RunBksort(dir, options);
    Entries found = Snapshot(dir);
    if (code) {
      const std::string line =
          "OpenRead : " + Cycles[refusedAt - 1].name + ". Dos Error Code " + std::to_string(*code);
      Readable lent(dir);
      std::vector<std::string> output = CheckOutput(
          dir, run,
          ReportAfter(
              refusedAt == 1 ? OpeningLines : TranscriptThrough("addressbook closed\r\n\r\n", 2),
              163, line));
      for (const std::string& p : output) problems.push_back(where + p);
      if (found.contains(ReportName)) expected[ReportName] = found[ReportName];
    } else {
      Expect(problems, run.exitCode == 0 && run.out == FullTranscript() && run.err.empty(),
             where + "expected a complete run: " + Ended(run));
    }
    ExpectEntries(problems, found, expected, where);
    ExpectKept(problems, dir, books, where);
    if (!code) return true;
    // The operator's recovery, where the refused book is whole under its backup name.
    const Cycle& c = Cycles[refusedAt - 1];
    auto t = std::find_if(books.begin(), books.end(),
                          [&](const Tracked& b) { return b.name == c.name; });
    std::optional<std::string> backup = BytesThrough(dir, c.backup);
    if (t == books.end() || !backup || SortedLines(*backup) != SortedLines(t->original))
      return false;
    if (::rename((dir / c.backup).c_str(), (dir / c.name).c_str()) != 0) return false;
    Expect(
        problems, BytesThrough(dir, c.name) == t->original,
        where + "mv -f " + c.backup + " " + c.name + " does not give the book back byte for byte");
  }
  problems.push_back("no run completed after two recoveries");
  return false;
}

// A run in `dir` under strace doing `action` (e.g. "signal=KILL") at the when-th call of `syscall`.
RunResult RunWith(const ScratchDir& dir, const std::string& syscall, const std::string& action,
                  int when) {
  RunOptions options;
  options.wrapper = tracekit::Inject(syscall, action, when);
  options.timeoutSeconds = 30;
  return RunBksort(dir, options);
}

std::string At(const Trace& trace, std::size_t i) {
  const Call& c = trace.calls[i];
  return c.name + " #" + std::to_string(trace.Occurrence(i)) + " (" + c.args.substr(0, 40) + ")";
}

// Whether calls[i] is made on a new book: whether the descriptor it names was last given by a
// create (a directory opened after the book is closed may be given the same number).
bool OnNewBook(const Trace& trace, std::size_t i) {
  const long fd = std::atol(trace.calls[i].args.c_str());
  for (std::size_t j = i; j-- > trace.programStart;) {
    const Call& c = trace.calls[j];
    if (c.name == "openat" && c.result == fd) return c.args.find("O_CREAT") != std::string::npos;
  }
  return false;
}

int BookNumber(const std::string& name) { return name.starts_with("BOOKS.") ? 2 : 1; }

std::optional<mode_t> ModeOf(const ScratchDir& dir, const std::string& name) {
  struct stat st;
  if (::lstat((dir / name).c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

// ---------------------------------------------------------------------------------------
// A complete run is durable when it ends: each new book and the directory are flushed

// Where a run works: an ordinary directory, or one its user may write but not read (owned by
// nobody, mode 0300), which the run cannot open.
struct Place {
  const char* what;
  bool writeOnly;
};
const Place Places[] = {{"an ordinary directory", false},
                        {"a write-only directory, as nobody", true}};

// Lays the fixture in `dir` as the place wants it and gives the user to run as; false, with a
// visible note, where the place needs root.
bool LayIn(const Place& place, const ScratchDir& dir, const Fixture& f, std::optional<User>& user) {
  f.Lay(dir);
  if (!place.writeOnly) return true;
  user = testkit::UnprivilegedUser();
  if (!user) {
    std::printf("SKIPPED %s: only root can run as a user for whom the directory is write-only\n",
                place.what);
    return false;
  }
  bool laid = true;
  for (const auto& [name, bytes] : dir.Files())
    laid = laid && ::chown((dir / name).c_str(), user->uid, user->gid) == 0;
  laid = laid && ::chown(dir.path().c_str(), user->uid, user->gid) == 0 &&
         ::chmod(dir.path().c_str(), 0300) == 0;
  EXPECT_TRUE(laid) << "the write-only directory could not be made";
  return laid;
}

TEST(NextRun, ACompleteRunFlushesEachNewBookThenTheDirectory) {
  const Fixture& f = StandardFixture();
  for (const Place& c : Places) {
    ScratchDir dir, io;
    std::optional<User> user;
    if (!LayIn(c, dir, f, user)) continue;
    ::chmod(io.path().c_str(), 0777);
    RunOptions options;
    options.user = user;
    options.wrapper = {
        "strace",
        "-f",
        "-y",
        "-o",
        io / "trace",
        "-e",
        "trace=" +
            tracekit::StraceSet("openat,write,close,fsync,fdatasync,syncfs,sync,fchown,fchmod")};
    RunResult run = RunBksort(dir, options);
    std::vector<std::string> problems;
    Expect(problems, run.exitCode == 0 && run.out == FullTranscript(),
           "the run did not complete: " + Ended(run));
    // The calls on each new book and the flushes, as "fsync ADDR.DB", "fsync .", "syncfs".
    std::vector<std::string> events;
    std::map<int, std::string> books;  // descriptor of a new book -> its name
    char* real =
        ::realpath(dir.path().c_str(), nullptr);  // strace shows a descriptor's path resolved
    const std::string here = real != nullptr ? real : dir.path();
    std::free(real);
    std::istringstream lines(io.Read("trace"));
    for (std::string line; std::getline(lines, line);) {
      std::size_t start = line.find_first_not_of("0123456789 ");
      std::size_t open = line.find('(', start);
      if (start == std::string::npos || open == std::string::npos) continue;
      const std::string name = tracekit::KindOf(line.substr(start, open - start)),
                        args = line.substr(open + 1);
      const int fd = std::atoi(args.c_str());
      std::size_t lt = args.find('<'), gt = args.find('>');
      const bool shown = lt != std::string::npos && gt > lt && lt < args.find(',');
      const std::string path = shown ? args.substr(lt + 1, gt - lt - 1) : "";
      if (name == "openat" && args.find("O_CREAT") != std::string::npos) {
        std::size_t eq = line.rfind(" = ");
        std::string book = tracekit::QuotedName(args);
        if (eq != std::string::npos && (book == "ADDR.NEW" || book == "BOOKS.NEW"))
          books[std::atoi(line.c_str() + eq + 3)] = book;
        continue;
      }
      if (name == "sync" || name == "syncfs") {
        events.push_back("syncfs");
      } else if (books.contains(fd) && name != "openat") {
        std::string e = name + " " + books[fd];
        if (name == "close") books.erase(fd);
        if (events.empty() || events.back() != e) events.push_back(e);
      } else if ((name == "fsync" || name == "fdatasync") && path == here) {
        events.push_back(name + " .");
      } else if (name == "fsync" || name == "fdatasync") {
        events.push_back(name + " " + path);
      }
    }
    const std::string flush = c.writeOnly ? "syncfs" : "fsync .";
    const bool root = !user && ::geteuid() == 0;
    std::vector<std::string> expected;
    // Each new book given its owner as it is made (root), flushed, given its owner (root) or its
    // group (anyone else) and its mode, flushed again, and the directory after the rename.
    for (const char* book : {"ADDR.NEW", "BOOKS.NEW"}) {
      const std::string b = book;
      if (root) expected.push_back("fchown " + b);
      expected.push_back("write " + b);
      expected.push_back("fsync " + b);
      expected.push_back("fchown " + b);
      expected.push_back("fchmod " + b);
      expected.push_back("fsync " + b);
      expected.push_back("close " + b);
      expected.push_back(flush);
    }
    // The directory's flush may come before the book's descriptor is closed.
    std::vector<std::string> got = events;
    for (std::size_t i = 1; i < got.size(); ++i)
      if (got[i].starts_with("close ") && got[i - 1] == flush) std::swap(got[i], got[i - 1]);
    std::string shown;
    for (const std::string& e : events) shown += e + "; ";
    Expect(problems, got == expected, "the calls on the new books and the flushes are: " + shown);
    NextRuns(dir, TrackedOf(f), user, problems);
    Record(std::string("flushes of a complete run in ") + c.what, problems);
  }
}

// ---------------------------------------------------------------------------------------
// Killed while a book is written: the book keeps its name, and the next run removes the
// unfinished new one

TEST(NextRun, AfterAKillWhileABookIsWrittenTheNextRunRemovesTheUnfinishedOne) {
  const Fixture& f = StandardFixture();
  const Trace& trace = StandardTrace();
  std::vector<std::size_t> sites;
  for (std::size_t i : trace.ProgramCalls("write"))
    if (trace.calls[i].writesBook) sites.push_back(i);
  std::vector<std::size_t> flushes = trace.ProgramCalls("fsync");
  EXPECT_FALSE(flushes.empty()) << "a complete run makes no fsync call";
  sites.insert(sites.end(), flushes.begin(), flushes.end());
  for (std::size_t i : sites) {
    const Call& call = trace.calls[i];
    ScratchDir dir;
    f.Lay(dir);
    RunResult run = RunWith(dir, call.name, "signal=KILL", trace.Occurrence(i));
    std::vector<std::string> problems;
    {
      Readable lent(dir);
      problems = Check(dir, f, run, ForSignal(trace, i, SIGKILL));
    }
    // The new book is its owner's alone until its mode follows its first flush; after the
    // directory's flush it is the book.
    const bool placed = call.name == "fsync" && !OnNewBook(trace, i);
    const bool given =
        call.name == "fsync" && OnNewBook(trace, i) && i > 0 &&
        std::any_of(flushes.begin(), flushes.end(), [&](std::size_t j) {
          return j < i && trace.calls[j].writing == call.writing && OnNewBook(trace, j);
        });
    std::optional<mode_t> mode = ModeOf(dir, call.writing);
    const std::string want = placed ? "none" : Octal(given ? 0644u : 0600u);
    const std::string got = mode ? Octal(*mode) : "none";
    Expect(problems, got == want, call.writing + " has mode " + got + ", expected " + want);
    NextRuns(dir, TrackedOf(f), std::nullopt, problems);
    Record("SIGKILL at " + At(trace, i) + " writing " + call.writing + ", then ordinary runs",
           problems);
  }
}

// Killed after the exchange: the book read is left under the new book's name, a second name of
// its backup, and the next run removes it; BOOKS.DB's end mark is no line of it

TEST(NextRun, AfterAKillRightAfterTheExchangeTheNextRunRemovesTheBookRead) {
  const Fixture& f = StandardFixture();
  const Trace& trace = StandardTrace();
  std::vector<std::size_t> sites;
  for (std::size_t i : trace.ProgramCalls("unlink")) {
    const std::string name = tracekit::QuotedName(trace.calls[i].args);
    if (name == f.addr.fresh || name == f.books.fresh) sites.push_back(i);
  }
  ASSERT_EQ(sites.size(), 2u) << "a complete run removes no book read after the exchange";
  for (std::size_t i : sites) {
    ScratchDir dir;
    f.Lay(dir);
    RunResult run = RunWith(dir, "unlink", "signal=KILL", trace.Occurrence(i));
    std::vector<std::string> problems = Check(dir, f, run, ForSignal(trace, i, SIGKILL));
    const Book& b = tracekit::QuotedName(trace.calls[i].args) == f.addr.fresh ? f.addr : f.books;
    Expect(problems, BytesThrough(dir, b.fresh) == b.original,
           b.fresh + " does not hold the book read");
    NextRuns(dir, TrackedOf(f), std::nullopt, problems);
    Record("SIGKILL at " + At(trace, i) + ", then ordinary runs", problems);
  }
}

// Root's run killed in a sticky directory where the books are nobody's: what it leaves is
// nobody's to settle, not a file nobody can neither read nor remove

TEST(NextRun, AfterRootsRunIsKilledTheBooksOwnerSettlesWhatItLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run as root over another user's books";
  const std::optional<User> nobody = testkit::UnprivilegedUser();
  if (!nobody) GTEST_SKIP() << "no unprivileged user to own the books";
  const Fixture& f = StandardFixture();
  const Trace& trace = StandardTrace();
  std::vector<std::size_t> sites;
  for (std::size_t i = trace.programStart; i < trace.calls.size(); ++i) {
    const Call& c = trace.calls[i];
    if ((c.writesBook && c.writtenBefore == 0) || (c.name == "fsync" && OnNewBook(trace, i)))
      sites.push_back(i);
  }
  ASSERT_FALSE(sites.empty()) << "a complete run writes no new book";
  for (std::size_t i : sites) {
    const Call& call = trace.calls[i];
    ScratchDir dir;
    f.Lay(dir);
    for (const auto& [name, bytes] : dir.Files())
      ASSERT_EQ(::chown((dir / name).c_str(), nobody->uid, nobody->gid), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    RunWith(dir, call.name, "signal=KILL", trace.Occurrence(i));
    std::vector<std::string> problems;
    struct stat st;
    if (::lstat((dir / call.writing).c_str(), &st) == 0)
      Expect(problems, st.st_uid == nobody->uid && st.st_gid == nobody->gid,
             call.writing + " is owned by " + std::to_string(st.st_uid) + ":" +
                 std::to_string(st.st_gid));
    NextRuns(dir, TrackedOf(f), nobody, problems);
    Record("SIGKILL of root's run at " + At(trace, i) + " writing " + call.writing +
               ", then nobody's run",
           problems);
  }
}

// ---------------------------------------------------------------------------------------
// A create that fails: the book complete but unfinished, or not made at all

void RunFailedCreates(const std::vector<std::string>& names) {
  const Fixture& f = StandardFixture();
  const Trace& trace = StandardTrace();
  struct Site {
    std::size_t i;
    const char* error;
    std::string book;
  };
  std::vector<Site> sites;
  for (const std::string& name : names)
    for (std::size_t i : trace.ProgramCalls(name)) {
      const Call& c = trace.calls[i];
      // Root's owner given as the new book is made is given again as it is finished, where a
      // refusal is reported.
      if (name == "fchown" && c.writtenBefore == 0) continue;
      if (name != "openat") sites.push_back({i, "EPERM", c.writing});
      if (name == "openat" && c.args.find("O_CREAT") != std::string::npos &&
          (tracekit::QuotedName(c.args) == "ADDR.NEW" ||
           tracekit::QuotedName(c.args) == "BOOKS.NEW"))
        sites.push_back({i, "EACCES", tracekit::QuotedName(c.args)});
    }
  ASSERT_FALSE(sites.empty());
  for (const Site& s : sites) {
    const Call& call = trace.calls[s.i];
    ScratchDir dir;
    f.Lay(dir);
    RunResult run = RunWith(dir, call.name, std::string("error=") + s.error, trace.Occurrence(s.i));
    const int book = BookNumber(s.book);
    const bool create = call.name == "openat";
    const Expected expected = create ? ReportAfter(TranscriptThrough("done\r\n\r\n", book), 165,
                                                   "Create : " + s.book + ". Dos Error Code 13")
                                     : ReportAfter(TranscriptThrough("writing...\r\n", book), 160,
                                                   "Close : . Dos Error Code 1");
    std::vector<std::string> problems;
    {
      Readable lent(dir);
      problems = Check(dir, f, run, expected);
    }
    const Book& b = book == 1 ? f.addr : f.books;
    // A run that fails while it writes removes what it wrote, the book whole under its name.
    (void)b;
    Expect(problems, !dir.Exists(s.book), s.book + " was left behind by the failed run");
    NextRuns(dir, TrackedOf(f), std::nullopt, problems);
    Record(
        std::string(s.error) + " at " + At(trace, s.i) + " for " + s.book + ", then ordinary runs",
        problems);
  }
}

TEST(NextRun, AfterARefusedCreateOrModeNoRunEndsWellWithALostBook) {
  RunFailedCreates({"openat", "fchmod"});
}

TEST(NextRun, AfterARefusedOwnerNoRunEndsWellWithALostBook) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root hands the new book to the old one's owner";
  RunFailedCreates({"fchown"});
}

// ---------------------------------------------------------------------------------------
// Two runs that lock in different ways: users with and without privileges, in shared
// directories that not every user can open

enum class Who { Root, Nobody, Other };
struct Pairing {
  const char* name;
  Who first, second;
};
struct Shared {
  const char* name;
  mode_t mode;
};
struct Pairs {
  Shared dir;
  Pairing pair;
};

const Shared SharedDirs[] = {{"wx0303", 0303}, {"group2730", 02730}, {"open0777", 0777}};
const Pairing Pairings[] = {{"RootThenNobody", Who::Root, Who::Nobody},
                            {"NobodyThenRoot", Who::Nobody, Who::Root},
                            {"NobodyThenOther", Who::Nobody, Who::Other},
                            {"OtherThenNobody", Who::Other, Who::Nobody}};

void PrintTo(const Pairs& p, std::ostream* out) { *out << p.dir.name << ", " << p.pair.name; }

std::vector<Pairs> AllPairs() {
  std::vector<Pairs> all;
  for (const Shared& d : SharedDirs)
    for (const Pairing& p : Pairings) all.push_back({d, p});
  return all;
}

// nobody, and a second user without privileges in nobody's group.
std::optional<User> As(Who who, const User& nobody) {
  if (who == Who::Root) return std::nullopt;
  if (who == Who::Nobody) return nobody;
  return User{nobody.uid - 1, nobody.gid};
}

// The fixture in a directory both users may write: owned by nobody; in the group-shared one
// the group is nobody's and the books are group-writable, elsewhere the second user comes in
// through the others bits.
void LayShared(const ScratchDir& dir, const Fixture& f, mode_t dirMode, const User& nobody) {
  f.Lay(dir);
  const bool group = (dirMode & S_ISGID) != 0;
  const gid_t gid = group ? nobody.gid : 0;
  for (const auto& [name, bytes] : dir.Files()) {
    ASSERT_EQ(::chown((dir / name).c_str(), nobody.uid, gid), 0);
    ASSERT_EQ(::chmod((dir / name).c_str(), group ? 0660 : 0666), 0);
  }
  ASSERT_EQ(::chown(dir.path().c_str(), nobody.uid, gid), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), dirMode), 0);
}

struct Step {
  std::string name;
  int when;
};

// A run's own calls from its first call of the kind `from` ("flock") to its end, in a reference
// run of `user` in a directory laid by `lay`. Console writes are left aside, and so are the calls
// a sanitizer's runtime makes too (memory maps, the pipes it probes memory with and their closes,
// its signal stack): they leave the books as the call before them did, and their number varies
// from run to run, which would hold the run somewhere else.
std::vector<Step> StepsOf(const std::function<void(const ScratchDir&)>& lay,
                          const std::optional<User>& user, const std::string& from) {
  ScratchDir dir, io;
  lay(dir);
  ::chmod(io.path().c_str(), 0777);
  RunOptions options;
  options.user = user;
  options.wrapper = {"strace", "-o", io / "trace"};
  RunResult run = RunBksort(dir, options);
  EXPECT_EQ(run.exitCode, 0) << "the reference run did not complete: " << Ended(run);
  std::vector<Step> steps;
  std::map<std::string, int> seen;
  std::set<int> pipes;  // the sanitizer's
  bool locked = false;
  std::istringstream lines(io.Read("trace"));
  for (std::string line; std::getline(lines, line);) {
    std::size_t open = line.find('(');
    if (open == std::string::npos || line.empty() ||
        !std::isalpha(static_cast<unsigned char>(line[0])))
      continue;
    const std::string name = line.substr(0, open);
    const int when = ++seen[name];
    locked = locked || tracekit::KindOf(name) == from;
    const int fd = std::atoi(line.c_str() + open + 1);
    if (name == "pipe2") {
      const char* ends = line.c_str() + open + 2;  // pipe2([A, B], ...)
      pipes.insert(std::atoi(ends));
      pipes.insert(std::atoi(std::strchr(ends, ',') + 1));
    }
    if (name == "close") pipes.erase(fd);
    static const std::set<std::string> shared = {
        "mmap", "munmap", "mremap", "madvise", "mprotect", "brk", "pipe2", "close", "sigaltstack"};
    if (!locked || name == "exit_group" || shared.count(name) ||
        (name == "write" && (fd == 1 || fd == 2 || pipes.count(fd))))
      continue;
    steps.push_back({name, when});
  }
  EXPECT_TRUE(locked) << "the reference run makes no " << from << " call";
  return steps;
}

class MixedLocks : public ::testing::TestWithParam<Pairs> {};

TEST_P(MixedLocks, ASecondRunWhileTheFirstIsHeldAtEachStepTouchesNothing) {
  const std::optional<User> nobody = testkit::UnprivilegedUser();
  if (!nobody) GTEST_SKIP() << "only root can run the two runs as different users";
  const Pairs& p = GetParam();
  const std::optional<User> first = As(p.pair.first, *nobody), second = As(p.pair.second, *nobody);
  const Fixture& f = StandardFixture();
  auto started = std::chrono::steady_clock::now();
  const std::vector<Step> steps = StepsOf(
      [&](const ScratchDir& dir) { LayShared(dir, f, p.dir.mode, *nobody); }, first, "flock");
  const std::string loserOut = testkit::TitleLines() + "\r\n" + LockedLine + "\r\n";
  for (const Step& step : steps) {
    const std::string what = std::string(p.dir.name) + ", " + p.pair.name + ", the first held at " +
                             step.name + " #" + std::to_string(step.when);
    ScratchDir dir;
    LayShared(dir, f, p.dir.mode, *nobody);
    std::vector<std::string> problems;
    testkit::Launch held(dir, {testkit::BksortPath()}, HeldAt(step.name, step.when, first));
    if (!held.WaitHeld()) {
      problems.push_back("the first run was not held there");
      Record(what, problems);
      continue;
    }
    const Entries before = Snapshot(dir);
    RunOptions options;
    options.user = second;
    options.timeoutSeconds = 20;
    RunResult later = RunBksort(dir, options);
    Entries meanwhile = Snapshot(dir);
    RunResult run = held.Finish();
    Expect(problems, later.exitCode == 163 && later.out == loserOut && later.err == CreatedLine,
           "the later run: " + Ended(later));
    Entries expected = before;
    if (meanwhile.contains(ReportName)) {
      expected[ReportName] = meanwhile[ReportName];
      Expect(problems, meanwhile[ReportName].bytes.substr(15, 4) == "00A3",
             "the later run's report is " + Visible(meanwhile[ReportName].bytes));
    }
    ExpectEntries(problems, meanwhile, expected, "after the later run: ");
    Expect(problems, run.exitCode == 0 && run.out == FullTranscript() && run.err.empty(),
           "the first run: " + Ended(run));
    {
      Readable lent(dir);
      std::vector<std::string> kept = CheckInvariant(dir, f);
      problems.insert(problems.end(), kept.begin(), kept.end());
    }
    NextRuns(dir, TrackedOf(f), first, problems);
    Record(what, problems);
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%s, %s: %zu steps in %.1f s\n", p.dir.name, p.pair.name, steps.size(), seconds);
}

INSTANTIATE_TEST_SUITE_P(SharedDirectories, MixedLocks, ::testing::ValuesIn(AllPairs()),
                         [](const ::testing::TestParamInfo<Pairs>& info) {
                           return std::string(info.param.dir.name) + "_" + info.param.pair.name;
                         });

// ---------------------------------------------------------------------------------------
// Books reached through symbolic links, killed at every call from the first backup link on: the
// link becomes the backup and a regular file the book; the plain run after the kill settles what
// is left under the new books' names and ends well, every line kept, the links' targets as they
// were.

TEST(NextRun, BooksReachedThroughLinksKilledAtAnyCallThenAPlainRunKeepsEveryLine) {
  const Fixture& f = StandardFixture();
  auto lay = [&](const ScratchDir& dir) {
    f.Lay(dir);
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
    for (const Book* b : {&f.addr, &f.books}) {
      ::unlink((dir / b->name).c_str());
      dir.Write("real/" + b->name, b->original);
      ASSERT_EQ(::symlink(("real/" + b->name).c_str(), (dir / b->name).c_str()), 0);
    }
  };
  const std::vector<Step> steps = StepsOf(lay, std::nullopt, "link");
  ASSERT_FALSE(steps.empty());
  for (const Step& step : steps) {
    ScratchDir dir;
    lay(dir);
    RunWith(dir, step.name, "signal=KILL", step.when);
    std::vector<std::string> problems;
    RunResult next = RunBksort(dir);
    Expect(problems, next.exitCode == 0 && next.out == FullTranscript() && next.err.empty(),
           "the plain run after the kill: " + Ended(next));
    for (const Book* b : {&f.addr, &f.books}) {
      const std::optional<std::string> bytes = BytesThrough(dir, b->name);
      Expect(problems, bytes && SortedLines(*bytes) == SortedLines(b->original),
             b->name + " does not hold every line of the book");
      Expect(problems, !dir.Exists(b->fresh), b->fresh + " is left");
      Expect(problems, dir.Read("real/" + b->name) == b->original,
             "the target of " + b->name + "'s link changed");
    }
    Record("books through links, SIGKILL at " + step.name + " #" + std::to_string(step.when) +
               ", then a plain run",
           problems);
  }
}

// ---------------------------------------------------------------------------------------
// A book replaced or changed while it is read

TEST(NextRun, ABookChangedWhileReadIsNotMovedAndTheNextRunKeepsTheChange) {
  enum class Change { RenamedOver, Appended, Retimed };
  struct Case {
    const char* what;
    bool atClose;  // held at the close of ADDR.DB, else at its first read
    Change change;
  };
  const Case cases[] = {
      {"a newer file renamed over it during its first read", false, Change::RenamedOver},
      {"a newer file renamed over it at its close", true, Change::RenamedOver},
      {"appended to during its first read", false, Change::Appended},
      {"its modification time changed at its close", true, Change::Retimed},
  };
  const Fixture& f = StandardFixture();
  const Trace& trace = StandardTrace();
  // The first read and the close of the descriptor ADDR.DB is read through.
  std::optional<std::size_t> read, close;
  long fd = -1;
  for (std::size_t i = trace.programStart; i < trace.calls.size() && !close; ++i) {
    const Call& c = trace.calls[i];
    if (c.name == "openat" && tracekit::QuotedName(c.args) == "ADDR.DB" &&
        c.args.find("O_RDONLY") != std::string::npos)
      fd = c.result;
    if (fd >= 0 && c.name == "read" && std::atoi(c.args.c_str()) == fd && !read) read = i;
    if (fd >= 0 && c.name == "close" && std::atoi(c.args.c_str()) == fd) close = i;
  }
  ASSERT_TRUE(read && close) << "no read and close of ADDR.DB in a complete run";
  const std::string newer = f.addr.original +
                            "newer@example.org\xDE"
                            "Aardvark\xDE"
                            "Added meanwhile\r\n";
  for (const Case& c : cases) {
    ScratchDir dir;
    f.Lay(dir);
    const std::size_t at = c.atClose ? *close : *read;
    std::vector<std::string> problems;
    testkit::Launch held(dir, {testkit::BksortPath()},
                         HeldAt(trace.calls[at].name, trace.Occurrence(at)));
    bool changed = false;
    if (held.WaitHeld()) {
      const std::string book = dir / "ADDR.DB";
      if (c.change == Change::RenamedOver) {
        dir.Write("NEWER", newer);
        changed = ::rename((dir / "NEWER").c_str(), book.c_str()) == 0;
      } else if (c.change == Change::Appended) {
        int out = ::open(book.c_str(), O_WRONLY | O_APPEND);
        const std::string more = newer.substr(f.addr.original.size());
        changed =
            out >= 0 && ::write(out, more.data(), more.size()) == static_cast<ssize_t>(more.size());
        if (out >= 0) ::close(out);
      } else {
        timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        changed = ::utimensat(AT_FDCWD, book.c_str(), times, 0) == 0;
      }
    }
    Expect(problems, changed, "ADDR.DB could not be changed while the run was held");
    const Entries before = Snapshot(dir);
    RunResult run = held.Finish();
    std::vector<std::string> output =
        CheckOutput(dir, run,
                    ReportAfter(TranscriptThrough("reading...\r\naddressbook closed\r\n\r\n"), 175,
                                "Rename : ADDR.DB. Dos Error Code 116"));
    problems.insert(problems.end(), output.begin(), output.end());
    Entries found = Snapshot(dir), expected = before;
    if (found.contains(ReportName)) expected[ReportName] = found[ReportName];
    ExpectEntries(problems, found, expected, "");
    std::vector<Tracked> books = TrackedOf(f);
    books[0].original = c.change == Change::Retimed ? f.addr.original : newer;
    if (NextRuns(dir, books, std::nullopt, problems) && c.change != Change::Retimed)
      Expect(problems, dir.Read("ADDR.DB").find("newer@example.org") != std::string::npos,
             "the next run lost the newer entry");
    Record(std::string("ADDR.DB ") + c.what, problems);
  }
}

// ---------------------------------------------------------------------------------------
// A book name that leads to no regular file

struct DeviceState {
  mode_t mode;
  uid_t uid;
  dev_t rdev;
  bool operator==(const DeviceState&) const = default;
};

std::optional<DeviceState> DevNull() {
  struct stat st;
  if (::stat("/dev/null", &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  return DeviceState{st.st_mode, st.st_uid, st.st_rdev};
}

TEST(NextRun, ABookThatIsNoRegularFileIsRefusedAndNothingIsMadeOfIt) {
  enum class Kind { Fifo, LinkToStdin, LinkToDevNull };
  struct Case {
    const char* what;
    Kind kind;
  };
  const Case cases[] = {{"a FIFO", Kind::Fifo},
                        {"a symbolic link to /dev/stdin", Kind::LinkToStdin},
                        {"a symbolic link to /dev/null", Kind::LinkToDevNull}};
  const Fixture& f = StandardFixture();
  for (const Case& c : cases) {
    ScratchDir dir;
    f.Lay(dir);
    const std::string book = dir / "ADDR.DB";
    ::unlink(book.c_str());
    int made = c.kind == Kind::Fifo          ? ::mkfifo(book.c_str(), 0644)
               : c.kind == Kind::LinkToStdin ? ::symlink("/dev/stdin", book.c_str())
                                             : ::symlink("/dev/null", book.c_str());
    ASSERT_EQ(made, 0);
    const std::optional<DeviceState> device = DevNull();
    std::vector<std::string> problems;
    // The run's standard input is /dev/null, whatever the test's own is.
    const std::vector<Tracked> books = {TrackedOf(f)[1]};
    NextRuns(dir, books, std::nullopt, problems, {{"ADDR.DB", EINVAL}});
    NextRuns(dir, books, std::nullopt, problems, {{"ADDR.DB", EINVAL}});
    Expect(problems, device && DevNull() == device, "/dev/null was changed");
    Record(std::string("ADDR.DB ") + c.what + ", two runs", problems);
  }
}

// ---------------------------------------------------------------------------------------
// A link planted in a group-shared directory to a file only root may reach

TEST(NextRun, APlantedLinkToARootOnlyFileDisclosesNothing) {
  const std::optional<User> member = testkit::UnprivilegedUser();
  if (!member)
    GTEST_SKIP() << "only root can plant a link as a member of the group and run as root";
  struct Case {
    const char* what;
    bool byMember;
  };
  const Case cases[] = {{"a link the member planted", true}, {"a link root made", false}};
  const Fixture& f = StandardFixture();
  for (const Case& c : cases) {
    ScratchDir dir, vault;  // the vault stays 0700, as mkdtemp makes it
    vault.Write("secret", f.addr.original, 0644);
    f.Lay(dir);
    ASSERT_EQ(::chown(dir.path().c_str(), 0, member->gid), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 02775), 0);
    const std::string book = dir / "ADDR.DB";
    ::unlink(book.c_str());
    ASSERT_EQ(::symlink((vault / "secret").c_str(), book.c_str()), 0);
    if (c.byMember) {
      ASSERT_EQ(::lchown(book.c_str(), member->uid, member->gid), 0);
    }
    const Entries secret = Snapshot(vault);
    auto link = [&] {
      struct stat st;
      char target[4096];
      ssize_t n = ::readlink(book.c_str(), target, sizeof target);
      return ::lstat(book.c_str(), &st) == 0 && n > 0
                 ? std::to_string(st.st_uid) + " " + std::string(target, n)
                 : "";
    };
    const std::string planted = link();
    std::vector<std::string> problems;
    std::vector<Tracked> books = TrackedOf(f);
    if (c.byMember) books.erase(books.begin());
    // A link none of the runner, the file's owner and root made is refused.
    const std::vector<Refused> refused =
        c.byMember ? std::vector<Refused>{{"ADDR.DB", EACCES}} : std::vector<Refused>{};
    NextRuns(dir, books, std::nullopt, problems, refused);
    NextRuns(dir, books, std::nullopt, problems, refused);
    ExpectEntries(problems, Snapshot(vault), secret, "outside: ");
    if (c.byMember) {
      Expect(problems, link() == planted, "the planted link is now " + link() + ", was " + planted);
      for (const auto& [name, entry] : Snapshot(dir))
        Expect(problems, entry.bytes.find("user0@example.org") == std::string::npos,
               name + " holds the secret's lines");
    }
    Record(std::string("ADDR.DB ") + c.what + " to a root-only file, two runs as root", problems);
  }
}

// ---------------------------------------------------------------------------------------
// No standard output and no /dev/null: nothing of the transcript may reach a book

TEST(NextRun, WithNoConsoleAndNoDevNullTheBooksHoldNoTranscript) {
  const Fixture& f = StandardFixture();
  for (const Place& c : Places) {
    ScratchDir dir;
    std::optional<User> user;
    if (!LayIn(c, dir, f, user)) continue;
    RunOptions options;
    options.user = user;
    options.closeStdout = true;
    options.wrapper = {"strace", "-f",        "-o", "/dev/null",
                       "-P",     "/dev/null", "-e", "inject=openat:error=ENOENT"};
    RunResult run = RunBksort(dir, options);
    std::vector<std::string> problems;
    Expect(problems, run.exitCode == 0 && run.out.empty() && run.err.empty(),
           "the run: " + Ended(run));
    const Entries found = Snapshot(dir);
    auto bytes = [&](const std::string& name) {
      return found.contains(name) ? found.at(name).bytes : "<none>";
    };
    for (const Book* b : {&f.addr, &f.books}) {
      Expect(problems, bytes(b->name) == b->sorted,
             b->name + " is " + Visible(bytes(b->name).substr(0, 120)) + ", not the sorted book");
      Expect(problems, bytes(b->backup) == b->original, b->backup + " is not the original");
    }
    Expect(problems, found.size() == 4,
           "the run left " + std::to_string(found.size()) + " entries, expected 4");
    NextRuns(dir, TrackedOf(f), user, problems);
    Record(std::string("closed standard output, no /dev/null, ") + c.what, problems);
  }
}

// ---------------------------------------------------------------------------------------
// A break while the report of a real failure is written

TEST(NextRun, ABreakWhileTheReportIsWrittenKeepsTheFailureAndAWholeReport) {
  Fixture f = StandardFixture();
  auto lay = [&](const ScratchDir& dir) {
    f.Lay(dir);
    ::unlink((dir / "BOOKS.DB").c_str());
  };
  // A reference run: its outputs, its report, and the report's own calls.
  ScratchDir ref, io;
  lay(ref);
  RunOptions options;
  options.wrapper = {"strace", "-o", io / "trace"};
  const RunResult expected = RunBksort(ref, options);
  ASSERT_EQ(expected.exitCode, 163) << Ended(expected);
  ASSERT_TRUE(ref.Exists(ReportName));
  std::vector<Step> sites;
  std::map<std::string, int> seen;
  int reportFd = -1;
  std::istringstream lines(io.Read("trace"));
  for (std::string line; std::getline(lines, line);) {
    std::size_t open = line.find('('), eq = line.rfind(" = ");
    if (open == std::string::npos || eq == std::string::npos) continue;
    const std::string name = line.substr(0, open);
    const int when = ++seen[name], fd = std::atoi(line.c_str() + open + 1);
    if (name == "openat" && tracekit::QuotedName(line) == ReportName &&
        line.find("O_CREAT") != std::string::npos) {
      reportFd = std::atoi(line.c_str() + eq + 3);
      sites.push_back({name, when});
    } else if ((name == "write" || name == "close") && fd == reportFd && reportFd >= 0) {
      sites.push_back({name, when});
      if (name == "close") reportFd = -1;
    }
  }
  ASSERT_GE(sites.size(), 3u) << "the report's open, writes and close were not found";
  for (const Step& site : sites)
    for (const char* signal : {"INT", "QUIT"}) {
      ScratchDir dir;
      lay(dir);
      RunResult run = RunWith(dir, site.name, std::string("signal=") + signal, site.when);
      std::vector<std::string> problems;
      Expect(problems, run.exitCode == 163 && run.out == expected.out && run.err == CreatedLine,
             "the run: " + Ended(run));
      ExpectEntries(problems, Snapshot(dir), Snapshot(ref), "");
      NextRuns(dir, {TrackedOf(f)[0]}, std::nullopt, problems, {{"BOOKS.DB", ENOENT}});
      Record(std::string("SIG") + signal + " at the report's " + site.name + " #" +
                 std::to_string(site.when),
             problems);
    }
}

// ---------------------------------------------------------------------------------------
// A refused release of heap memory

// Turns off address-space randomisation for the runs started meanwhile, so that where the
// heap maps and releases its arenas is the same in every run.
class FixedLayout {
 public:
  FixedLayout() : old_(::personality(0xffffffff)) { ::personality(old_ | ADDR_NO_RANDOMIZE); }
  ~FixedLayout() { ::personality(old_); }
  FixedLayout(const FixedLayout&) = delete;
  FixedLayout& operator=(const FixedLayout&) = delete;

 private:
  int old_;
};

TEST(NextRun, ARefusedReleaseOfHeapMemoryIsError146) {
  // 6 MB of lines: more than one arena, so that some are released at the end of the book.
  std::vector<std::string> lines;
  for (int i = 0; i < 3000; ++i)
    lines.push_back("u" + std::to_string(i) +
                    "@x.org\xDE"
                    "a" +
                    std::to_string((i * 7919) % 3000) + "\xDE" + std::string(1980, 'n'));
  Fixture f = StandardFixture();
  f.addr.original = Crlf(lines);
  f.addr.sorted = SortedBy(lines, 1);
  FixedLayout fixed;
  const Trace trace = TraceCompleteRun(f);
  std::vector<std::size_t> sites = trace.ProgramCalls("munmap");
  ASSERT_FALSE(sites.empty()) << "the program releases no memory in a complete run";
  for (std::size_t i : sites) {
    ScratchDir dir;
    f.Lay(dir);
    RunResult run = RunWith(dir, "munmap", "error=EINVAL", trace.Occurrence(i));
    std::vector<std::string> problems;
    {
      Readable lent(dir);
      problems = CheckInvariant(dir, f);
    }
    Expect(problems,
           run.exitCode == 146 &&
               run.out == FullTranscript().substr(0, trace.calls[i].stdoutBefore) &&
               run.err == CreatedLine,
           "the run: " + Ended(run));
    const Entries found = Snapshot(dir);
    Expect(problems,
           found.contains(ReportName) && found.at(ReportName).bytes.substr(15, 4) == "0092",
           "the report does not name error 0092");
    NextRuns(dir, TrackedOf(f), std::nullopt, problems);
    Record("munmap refused at " + At(trace, i) + ", then ordinary runs", problems);
  }
}

}  // namespace
}  // namespace faults
