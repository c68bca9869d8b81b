#include "fault_kit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace faults {
namespace {

using testkit::FullTranscript;
using testkit::RunResult;
using testkit::ScratchDir;
using testkit::Visible;

constexpr std::size_t BufferSize = 10240;  // the program's file buffer
const char* const ReportFile = "ERRORINF.$$$";

// Counts for the closing line.
struct Tally {
  int runs = 0;
  int passed = 0;
  int invariantHeld = 0;
};
Tally tally;

class ClosingLine : public ::testing::Environment {
 public:
  void SetUp() override {
    // A SIGQUIT before the break handler is installed dumps core into the scratch directory.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
  }
  void TearDown() override {
    std::printf("runs: %d, invariant held: %d\n", tally.runs, tally.invariantHeld);
    std::printf("%d passed, %d failed\n", tally.passed, tally.runs - tally.passed);
    std::fflush(stdout);
  }
};
[[maybe_unused]] const auto* const closingLine =
    ::testing::AddGlobalTestEnvironment(new ClosingLine);

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  return s;
}

// Field `field` of a line whose fields are never empty.
std::string Field(const std::string& line, int field) {
  std::size_t start = 0;
  for (int i = 0; i < field; ++i) start = line.find('\xDE', start) + 1;
  return line.substr(start, line.find('\xDE', start) - start);
}

}  // namespace

std::string SortedBy(std::vector<std::string> lines, int field) {
  std::stable_sort(lines.begin(), lines.end(), [&](const std::string& a, const std::string& b) {
    return Upper(Field(a, field)) < Upper(Field(b, field));
  });
  return Crlf(lines);
}

namespace {

Fixture MakeStandardFixture() {
  std::vector<std::string> addr;
  for (int i = 0; i < 40; ++i) {
    int n = (i * 17) % 40;  // a permutation, so that the file is out of order
    char alias[16];
    std::snprintf(alias, sizeof alias, "%s%02d", n % 2 == 0 ? "Alias" : "alias", n);
    std::string name =
        "Name " + std::to_string(i) + " " + std::string(560 + (i * 7) % 80, 'a' + i % 26);
    addr.push_back("user" + std::to_string(i) + "@example.org\xDE" + alias + "\xDE" + name);
  }
  std::vector<std::string> books = {
      "Work\xDE"
      "1",
      "family\xDE"
      "2",
      "Clubs\xDE"
      "3"};
  Fixture f;
  f.addr = {
      "ADDR.DB",        "ADDR.BAK", "ADDR.NEW", Crlf(addr), std::string("old address backup\r\n"),
      SortedBy(addr, 1)};
  f.books = {"BOOKS.DB",
             "BOOKS.BAK",
             "BOOKS.NEW",
             Crlf(books) + "\x1A",
             std::string("old books backup\r\n"),
             SortedBy(books, 0)};
  return f;
}

// Reads a file of the scratch directory: its bytes when it is a regular file.
enum class Entry { Missing, Regular, Other };
Entry Inspect(const ScratchDir& dir, const std::string& name, std::string& bytes) {
  auto files = dir.Files();
  auto found = files.find(name);
  if (found == files.end()) return Entry::Missing;
  bytes = found->second;
  return bytes == "<link>" || bytes == "<dir>" || bytes == "<special>" ? Entry::Other
                                                                       : Entry::Regular;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The book's state after a run: untouched; backed up (the backup a second name of the book, or
// the book moved there), perhaps with a prefix of its sorted content under the new book's name;
// or complete. The book's own name never holds anything but the whole book or the whole new one.
enum class State { Untouched, Moved, Complete, Broken };
State StateOf(const ScratchDir& dir, const Book& book, std::string& why) {
  std::string own, backup, fresh;
  Entry ownEntry = Inspect(dir, book.name, own);
  Entry backupEntry = Inspect(dir, book.backup, backup);
  Entry freshEntry = Inspect(dir, book.fresh, fresh);
  bool freshFits = freshEntry == Entry::Missing ||
                   (freshEntry == Entry::Regular && StartsWith(book.sorted, fresh));
  bool backedUp = backupEntry == Entry::Regular && backup == book.original;
  if (freshFits && ownEntry == Entry::Regular && own == book.original) {
    if (backupEntry == Entry::Missing || (book.oldBackup && backup == *book.oldBackup))
      return freshEntry == Entry::Missing ? State::Untouched : State::Moved;
    if (backedUp) return State::Moved;
  }
  if (freshFits && backedUp) {
    if (ownEntry == Entry::Missing && fresh == book.sorted) return State::Moved;
    if (ownEntry == Entry::Regular && own == book.sorted)
      return freshEntry == Entry::Missing ? State::Complete : State::Moved;
  }
  // Stopped right after the exchange: the book read under the new book's name, beside its
  // backup.
  if (backedUp && freshEntry == Entry::Regular && fresh == book.original &&
      ownEntry == Entry::Regular && own == book.sorted) {
    return State::Moved;
  }
  auto show = [](Entry entry, const std::string& bytes) {
    return (entry == Entry::Missing ? "nothing" : Visible(bytes.substr(0, 120))) + " (" +
           std::to_string(bytes.size()) + " bytes)";
  };
  why = book.name + " holds " + show(ownEntry, own) + ", " + book.backup + " holds " +
        show(backupEntry, backup) + ", " + book.fresh + " holds " + show(freshEntry, fresh);
  return State::Broken;
}

using tracekit::QuotedName;

int FirstNumber(const std::string& args) { return std::atoi(args.c_str()); }

Expected Report(const Call& call, int exitCode, const std::string& line) {
  Expected e;
  e.kind = Expected::Kind::Report;
  e.exitCode = exitCode;
  e.report = line;
  e.stdoutBefore = call.stdoutBefore;
  return e;
}

Expected Complete(std::size_t missingAt = 0, std::size_t missing = 0) {
  Expected e;
  e.kind = Expected::Kind::Complete;
  e.stdoutBefore = missingAt;
  e.pieceLength = missing;
  return e;
}

std::string Line(const std::string& label, const std::string& name, int code) {
  return label + name + ". Dos Error Code " + std::to_string(code);
}

}  // namespace

std::string Hex4(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
  return text;
}

std::string Octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

testkit::RunOptions HeldAt(const std::string& kind, int when,
                           const std::optional<testkit::User>& user) {
  testkit::RunOptions options;
  options.hold = testkit::Hold(tracekit::StraceSet(kind), when);
  options.user = user;
  return options;
}

std::string Crlf(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  return bytes;
}

void Fixture::Lay(const ScratchDir& dir) const {
  for (const Book* book : {&addr, &books}) {
    dir.Write(book->name, book->original);
    if (book->oldBackup) dir.Write(book->backup, *book->oldBackup);
  }
}

const Fixture& StandardFixture() {
  static const Fixture fixture = MakeStandardFixture();
  return fixture;
}

std::vector<std::size_t> Trace::ProgramCalls(const std::string& name) const {
  std::vector<std::size_t> found;
  for (std::size_t i = programStart; i < calls.size(); ++i)
    if (calls[i].name == name && calls[i].ours) found.push_back(i);
  return found;
}

int Trace::Occurrence(std::size_t i) const {
  int n = 0;
  for (std::size_t j = 0; j <= i; ++j) n += calls[j].name == calls[i].name;
  return n;
}

Trace TraceCompleteRun(const Fixture& fixture) {
  ScratchDir dir, traceDir;
  fixture.Lay(dir);
  testkit::RunOptions options;
  options.wrapper = {"strace", "-o", traceDir / "trace", "-s", "40"};
  RunResult run = testkit::RunBksort(dir, options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Visible(run.out), Visible(FullTranscript()));
  EXPECT_EQ(dir.Read(fixture.addr.name), fixture.addr.sorted);
  EXPECT_EQ(dir.Read(fixture.books.name), fixture.books.sorted);

  Trace trace;
  std::istringstream lines(traceDir.Read("trace"));
  std::string text;
  std::size_t stdoutBytes = 0, written = 0;
  std::string writing;
  int writingFd = -2, bookFd = -2;
  bool started = false;
  while (std::getline(lines, text)) {
    Call call;
    if (!tracekit::ParseCall(text, call)) continue;
    call.stdoutBefore = stdoutBytes;
    // PrepareProcess's look at standard input is the first thing the program's code asks.
    if (!started && call.name == "fcntl" && StartsWith(call.args, "0, F_GETFD")) {
      started = true;
      trace.programStart = trace.calls.size();
    }
    if (call.name == "rt_sigaction" && StartsWith(call.args, "SIGINT,"))
      trace.breakInstalled = trace.calls.size();
    if (call.name == "rt_sigaction" && StartsWith(call.args, "SIGQUIT,"))
      trace.quitInstalled = trace.calls.size();
    call.writing = writing;
    call.writtenBefore = written;
    if (call.name == "write" && FirstNumber(call.args) == 1 && call.result > 0)
      stdoutBytes += call.result;
    static const char* const onDescriptor[] = {"read", "write",  "close", "lseek",
                                               "stat", "fchown", "fchmod"};
    if (std::find(std::begin(onDescriptor), std::end(onDescriptor), call.name) !=
            std::end(onDescriptor) &&
        std::isdigit(static_cast<unsigned char>(call.args[0]))) {
      int fd = FirstNumber(call.args);
      call.ours = fd == 1 || fd == 2 || fd == bookFd;
      if (call.name == "close" && fd == bookFd) bookFd = -2;
    }
    static const char* const bookNames[] = {"ADDR.DB", "BOOKS.DB", "ADDR.NEW", "BOOKS.NEW"};
    if (call.name == "openat" && std::find(std::begin(bookNames), std::end(bookNames),
                                           QuotedName(call.args)) != std::end(bookNames))
      bookFd = static_cast<int>(call.result);
    // The book's descriptor need not be 3: the test runner may leave descriptors open.
    call.writesBook = call.name == "write" && FirstNumber(call.args) == writingFd;
    if (call.writesBook && call.result > 0) written += call.result;
    if (call.name == "openat" && call.args.find("O_CREAT") != std::string::npos) {
      writing = QuotedName(call.args);
      writingFd = static_cast<int>(call.result);
      written = 0;
    }
    trace.calls.push_back(call);
  }
  EXPECT_TRUE(started) << "the program's first call was not found in the trace";
  EXPECT_EQ(stdoutBytes, FullTranscript().size());
  return trace;
}

const Trace& StandardTrace() {
  static const Trace trace = TraceCompleteRun(StandardFixture());
  return trace;
}

Expected ForError(const Trace& trace, std::size_t i, int error, bool shortWrite) {
  // Where the program stood: the book whose cycle it is in, the calls on the book's handle
  // since it was opened, whether the new book was made, and the looks at each name in this
  // cycle, by name and whether links were followed.
  std::string book;
  int fstats = 0, seeks = 0, owners = 0;
  bool created = false;
  std::map<std::string, int> looks;
  auto lookKey = [](const Call& c) {
    return QuotedName(c.args) +
           (c.args.find("AT_SYMLINK_NOFOLLOW") != std::string::npos ? " entry" : " target");
  };
  auto isBook = [](const std::string& name) { return name == "ADDR.DB" || name == "BOOKS.DB"; };
  auto stem = [](const std::string& name) { return name.substr(0, name.find('.')); };
  // A cycle begins with the look at its book's own entry.
  auto begins = [&](const Call& c) {
    std::string name = QuotedName(c.args);
    return c.name == "stat" && c.args[0] == 'A' && isBook(name) && lookKey(c) == name + " entry" &&
           name != book;
  };
  for (std::size_t j = trace.programStart; j <= i; ++j) {
    const Call& c = trace.calls[j];
    if (!c.ours) continue;
    if (begins(c)) {
      book = QuotedName(c.args);
      looks.clear();
      created = false;
      owners = 0;
    }
    if (j == i) break;
    if (c.name == "openat" && isBook(QuotedName(c.args))) fstats = seeks = 0;
    if (c.name == "openat" && c.args.find("O_CREAT") != std::string::npos) created = true;
    if (c.name == "stat" && std::isdigit(static_cast<unsigned char>(c.args[0]))) ++fstats;
    if (c.name == "stat" && c.args[0] == 'A') ++looks[lookKey(c)];
    if (c.name == "lseek") ++seeks;
    if (c.name == "fchown") ++owners;
  }
  const Call& c = trace.calls[i];
  const std::string backup = stem(book) + ".BAK";
  const std::string fresh = stem(book) + ".NEW";
  const bool leftover = QuotedName(c.args) == "ADDR.NEW" || QuotedName(c.args) == "BOOKS.NEW";
  const bool interrupted = error == EINTR;
  const std::string named = QuotedName(c.args);
  if (c.name == "openat") {
    if (interrupted) return Complete();  // the open is simply repeated
    if (named == ".") {
      // A directory that cannot be opened is flushed with its whole file system.
      if (error == EACCES) return Complete();
      return Report(c, 168, Line("Flush : ", "", error));
    }
    if (c.args.find("O_CREAT") != std::string::npos)
      return Report(c, 165, Line("Create : ", fresh, error));
    if (named == backup) return Complete();  // only a look for another run's lock
    return Report(c, 163, Line("OpenRead : ", named, error));
  }
  if (c.name == "read") {
    if (interrupted) return Complete();
    return Report(c, 167, Line("RdBin : ", "", error));
  }
  if (c.name == "write") {
    // A console write is not examined: the run goes on without that piece.
    if (FirstNumber(c.args) == 1)
      return Complete(c.stdoutBefore, static_cast<std::size_t>(c.result));
    if (interrupted) return Complete();
    if (static_cast<std::size_t>(c.result) == BufferSize)
      return Report(c, 166, Line("WrBin : ", "", 240));
    // A short write sets no error: Flush shows the last one recorded, none in this run.
    return Report(c, 168, Line("Flush : ", "", shortWrite ? 0 : error));
  }
  if (c.name == "close") {
    if (interrupted) return Complete();  // Linux has released the descriptor all the same
    return Report(c, 160, Line("Close : ", "", error));
  }
  if (c.name == "lseek") {
    if (seeks == 0) return Report(c, 169, Line("GetPos : ", "", error));
    return Report(c, 170, Line("Seek : ", "", error));
  }
  if (c.name == "stat") {
    if (std::isdigit(static_cast<unsigned char>(c.args[0]))) {
      // The first look at an opened book refuses it; the second only asks whether it is a
      // device; the new book's is only for its lock.
      if (fstats == 0) return Report(c, 163, Line("OpenRead : ", book, error));
      return Complete();
    }
    const int seen = looks[lookKey(c)];  // earlier looks of this kind in the cycle
    const bool entry = c.args.find("AT_SYMLINK_NOFOLLOW") != std::string::npos;
    const std::string rename = Line("Rename : ", book, EEXIST);
    const std::string stale = Line("Rename : ", book, ESTALE);
    // Before the first book, what an interrupted run left under each new book's name: where
    // that cannot be told, nothing is touched.
    if (leftover) return Report(c, 163, Line("OpenRead : ", named, error));
    if (named == book) {
      // The entry: where it is looked at, once more after the open (a change is another run),
      // then whether the backup is a second name of it already.
      if (entry) {
        if (seen < 2)
          return Report(c, 163, Line("OpenRead : ", book, seen == 0 ? error : EWOULDBLOCK));
        return Complete();
      }
      // Where it leads: whether it is still the book read, whether the backup is it, and
      // whether it still is the book read before the new book replaces it.
      if (seen == 1) return Report(c, 175, rename);
      return Report(c, 175, stale);
    }
    if (named == backup) {
      // Looked at for another run's lock, then whether it exists and what it is before it is
      // erased (a failed look keeps it, and the link refuses the existing name), then whether
      // it is a second name of the book already; after the link, whether it leads to the book
      // read.
      if (!entry) return Report(c, 175, stale);
      if (seen == 0 || seen >= 3) return Complete();
      return Report(c, 175, rename);
    }
    return Report(c, 175, rename);  // whether the other book leads to the backup
  }
  if (c.name == "flock") {
    // A lock held elsewhere, on the book or on its backup, ends the run before anything of
    // that book is read; a lock the file system cannot give is done without. The new book's
    // lock, on a file just made, is only for other runs.
    if (error == EWOULDBLOCK && !created) return Report(c, 163, Line("OpenRead : ", book, error));
    return Complete();
  }
  if (c.name == "fcntl") {
    // The look at the standard handles, and the second handle of a backup or a new book that
    // only keeps its lock, are not needed; the second handle of the book holds its lock.
    if (c.args.find("F_DUPFD") == std::string::npos) return Complete();
    bool onBook = false;
    for (std::size_t j = i; j-- > trace.programStart;) {
      const Call& o = trace.calls[j];
      if (o.name == "openat" && o.result == FirstNumber(c.args)) {
        onBook = isBook(QuotedName(o.args)) && o.args.find("O_CREAT") == std::string::npos;
        break;
      }
    }
    return onBook ? Report(c, 163, Line("OpenRead : ", book, error)) : Complete();
  }
  if (c.name == "unlink") return Report(c, 174, Line("Erase : ", named, error));
  if (c.name == "link") {
    // A file system without second names: the book goes to its backup name by a rename, once
    // the new book is whole.
    if (error == EPERM) return Complete();
    return Report(c, 175, Line("Rename : ", book, error));
  }
  if (c.name == "renameat" || c.name == "renameat2") {
    if (error == EINVAL) return Complete();  // no RENAME_NOREPLACE here: a look stands in
    return Report(c, 175, Line("Rename : ", named, error));
  }
  // The new book's bytes are flushed, it gets its owner and mode, it is flushed again, and the
  // directory after the rename.
  if (c.name == "fsync") return Report(c, 168, Line("Flush : ", "", error));
  // Root gives the new book the owner and group of the book read; another user, the group,
  // and where that is refused the group's permission bits go.
  if (c.name == "fchown" && ::geteuid() != 0 && error == EPERM) return Complete();
  // Root gives the new book its owner as soon as it is made too; a refusal there is met again,
  // and reported, when the book is finished.
  if (c.name == "fchown" && ::geteuid() == 0 && owners == 0) return Complete();
  if (c.name == "fchown" || c.name == "fchmod") return Report(c, 160, Line("Close : ", "", error));
  return Complete();  // rt_sigaction: nothing the program depends on
}

Expected ForSignal(const Trace& trace, std::size_t i, int signal) {
  const Call& c = trace.calls[i];
  Expected e;
  e.signal = signal;
  e.stdoutBefore = c.stdoutBefore;
  e.pieceLength =
      c.name == "write" && FirstNumber(c.args) == 1 ? static_cast<std::size_t>(c.result) : 0;
  e.writing = c.writing == "ADDR.NEW" || c.writing == "BOOKS.NEW" ? c.writing : "";
  // Once exchanged with its book, the new book's name holds the book read; a signal at the
  // exchange lets it happen.
  for (std::size_t j = trace.programStart; j <= i && !e.writing.empty(); ++j)
    if (trace.calls[j].name == "renameat2" && QuotedName(trace.calls[j].args) == e.writing)
      e.writing.clear();
  e.writtenBefore = c.writtenBefore;
  e.writtenPiece = c.writesBook ? static_cast<std::size_t>(c.result) : 0;
  std::size_t installed = signal == SIGQUIT ? trace.quitInstalled : trace.breakInstalled;
  if (signal == SIGKILL || i < installed) {
    e.kind = Expected::Kind::Killed;
  } else if (i == installed) {
    e.kind = Expected::Kind::BreakOrKilled;
  } else {
    e.kind = Expected::Kind::Break;
  }
  return e;
}

std::vector<std::string> CheckInvariant(const ScratchDir& dir, const Fixture& fixture) {
  std::vector<std::string> problems;
  std::string why;
  State addr = StateOf(dir, fixture.addr, why);
  if (addr == State::Broken) problems.push_back(InvariantTag + why);
  State books = StateOf(dir, fixture.books, why);
  if (books == State::Broken) problems.push_back(InvariantTag + why);
  if (books != State::Untouched && addr != State::Complete)
    problems.push_back(InvariantTag + "BOOKS.DB was touched before ADDR.DB was complete");
  return problems;
}

std::vector<std::string> CheckOutput(const ScratchDir& dir, const RunResult& run,
                                     const Expected& expected) {
  std::vector<std::string> problems;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) problems.push_back(what);
  };
  auto ended = [&] {
    return "exit code " + std::to_string(run.exitCode) + ", signal " + std::to_string(run.signal);
  };
  const std::string transcript = FullTranscript();
  std::string report;
  const Entry reportFile = Inspect(dir, ReportFile, report);
  switch (expected.kind) {
    case Expected::Kind::Complete: {
      std::string out = transcript;
      out.erase(expected.stdoutBefore, expected.pieceLength);
      expect(run.exitCode == 0, ended() + ", expected a complete run");
      expect(run.out == out, "standard output is " + Visible(run.out));
      expect(run.err.empty(), "standard error is " + Visible(run.err));
      expect(reportFile == Entry::Missing, "a complete run left a report file");
      break;
    }
    case Expected::Kind::Report: {
      expect(run.exitCode == expected.exitCode,
             ended() + ", expected " + std::to_string(expected.exitCode));
      std::string out = transcript.substr(0, expected.stdoutBefore) + expected.report + "\r\n";
      std::size_t tail = run.out.size() > 100 ? run.out.size() - 100 : 0;
      expect(run.out == out, "standard output ends " + Visible(run.out.substr(tail)) +
                                 ", expected the line " + expected.report + " after " +
                                 std::to_string(expected.stdoutBefore) + " bytes");
      expect(run.err == CreatedLine, "standard error is " + Visible(run.err));
      expect(reportFile == Entry::Regular && report.size() >= 19 &&
                 report.substr(15, 4) == Hex4(expected.exitCode),
             "the report file does not name error " + std::to_string(expected.exitCode));
      break;
    }
    case Expected::Kind::Killed:
    case Expected::Kind::Break:
    case Expected::Kind::BreakOrKilled: {
      bool killed = run.signal == expected.signal && run.exitCode == -1 && run.err.empty();
      bool broke = run.exitCode == 3 && run.signal == 0 && run.err == "^C";
      bool ok = expected.kind == Expected::Kind::Killed  ? killed
                : expected.kind == Expected::Kind::Break ? broke
                                                         : killed || broke;
      expect(ok, ended() + ", standard error " + Visible(run.err));
      // Everything written before the signal, and at most the console write under way.
      bool cut = false;
      for (std::size_t n : {expected.stdoutBefore, expected.stdoutBefore + expected.pieceLength})
        cut = cut || run.out == transcript.substr(0, n);
      expect(cut, "standard output is not the transcript up to the signal: " + Visible(run.out));
      expect(reportFile == Entry::Missing, "an interrupted run left a report file");
      break;
    }
  }
  return problems;
}

Expected ReportAfter(std::size_t stdoutBefore, int exitCode, const std::string& line) {
  Expected e;
  e.kind = Expected::Kind::Report;
  e.exitCode = exitCode;
  e.report = line;
  e.stdoutBefore = stdoutBefore;
  return e;
}

std::size_t TranscriptThrough(const std::string& text, int book) {
  const std::string transcript = FullTranscript();
  std::size_t at = transcript.find(text);
  if (book == 2) at = transcript.find(text, at + 1);
  return at + text.size();
}

std::vector<std::string> Check(const ScratchDir& dir, const Fixture& fixture, const RunResult& run,
                               const Expected& expected) {
  std::vector<std::string> problems = CheckInvariant(dir, fixture);
  std::vector<std::string> output = CheckOutput(dir, run, expected);
  problems.insert(problems.end(), output.begin(), output.end());
  std::string why;
  if (expected.kind == Expected::Kind::Complete) {
    for (const Book* book : {&fixture.addr, &fixture.books})
      if (StateOf(dir, *book, why) != State::Complete)
        problems.push_back(book->name + " was not rewritten completely");
  }
  // A signal leaves the book being written with exactly what was handed to the system: a
  // break held back during a buffer write neither loses nor repeats the buffer.
  bool signalled = expected.kind == Expected::Kind::Killed ||
                   expected.kind == Expected::Kind::Break ||
                   expected.kind == Expected::Kind::BreakOrKilled;
  if (signalled && !expected.writing.empty()) {
    std::string own;
    if (Inspect(dir, expected.writing, own) == Entry::Regular) {
      std::size_t whole = expected.writtenBefore + expected.writtenPiece;
      bool ok = run.exitCode == 3 ? own.size() == whole
                                  : own.size() == expected.writtenBefore || own.size() == whole;
      if (!ok)
        problems.push_back(expected.writing + " holds " + std::to_string(own.size()) +
                           " bytes, expected " + std::to_string(expected.writtenBefore) + " (+" +
                           std::to_string(expected.writtenPiece) + ")");
    }
  }
  return problems;
}

InjectedRun RunInjected(const Fixture& fixture, const std::string& syscall,
                        const std::string& injection, int when, const Expected& expected) {
  ScratchDir dir;
  fixture.Lay(dir);
  testkit::RunOptions options;
  options.wrapper = tracekit::Inject(syscall, injection, when);
  options.timeoutSeconds = 30;
  InjectedRun result;
  result.run = testkit::RunBksort(dir, options);
  result.problems = Check(dir, fixture, result.run, expected);
  return result;
}

void Record(const std::string& what, const std::vector<std::string>& problems) {
  ++tally.runs;
  if (problems.empty()) ++tally.passed;
  if (std::none_of(problems.begin(), problems.end(),
                   [](const std::string& p) { return StartsWith(p, InvariantTag); }))
    ++tally.invariantHeld;
  for (const std::string& problem : problems) ADD_FAILURE() << what << ": " << problem;
}

}  // namespace faults
