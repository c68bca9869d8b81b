/*
 * Lays a pair of address books in a scratch directory, runs bksort on them, and judges what the
 * run leaves behind. One complete run under strace is turned into a Trace whose calls carry the
 * console and file byte counts reached before them. From such a call ForSignal derives an
 * Expected, while ReportAfter builds one for a run that ends with an error report. Check then
 * compares the directory and the output with it and returns the problems as text, which Record
 * turns into test failures and adds to the shared tally. The tally is printed once, after the last
 * test.
 */
#include "fault_kit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace faults {
namespace {

using testkit::FullTranscript;
using testkit::RunResult;
using testkit::ScratchDir;
using testkit::Visible;

const char* const ReportFile = "ERRORINF.$$$";

// Counts for the closing line.
struct Tally {
  int runs = 0;
  int passed = 0;
  int invariantHeld = 0;
};
// Plain counters without a lock, so Record must not run on two threads at once.
Tally tally;

class ClosingLine : public ::testing::Environment {
 public:
  void SetUp() override {
    // A SIGQUIT before the break handler is installed dumps core into the scratch directory.
    rlimit none{0, 0};
    // Resource limits pass to child processes, so setting the limit here covers the programs the
    // tests start later.
    setrlimit(RLIMIT_CORE, &none);
  }
  void TearDown() override {
    std::printf("runs: %d, invariant held: %d\n", tally.runs, tally.invariantHeld);
    std::printf("%d passed, %d failed\n", tally.passed, tally.runs - tally.passed);
    std::fflush(stdout);
  }
};
// The variable exists to make the call run during static initialization, before the tests start.
// GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] const auto* const closingLine =
    ::testing::AddGlobalTestEnvironment(new ClosingLine);

// Folds the ASCII letters alone and ignores the locale, so bytes such as the DE separator stay as
// they are.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  return s;
}

// Field `field` of a line whose fields are never empty.
std::string Field(const std::string& line, int field) {
  // The line must have the field asked for. For "Work", DE, "1", field 0 ends at offset 4 and
  // gives "Work"; field 1 starts at 5, and as no separator follows, substr stops at the end of the
  // line and gives "1".
  std::size_t start = 0;
  for (int i = 0; i < field; ++i) start = line.find('\xDE', start) + 1;
  return line.substr(start, line.find('\xDE', start) - start);
}

}  // namespace

std::string SortedBy(std::vector<std::string> lines, int field) {
  // Stable, so lines whose keys differ only in case keep their order from the input, and the
  // expected bytes are the same from run to run.
  std::stable_sort(lines.begin(), lines.end(), [&](const std::string& a, const std::string& b) {
    return Upper(Field(a, field)) < Upper(Field(b, field));
  });
  return Crlf(lines);
}

namespace {

Fixture MakeStandardFixture() {
  std::vector<std::string> addr;
  for (int i = 0; i < 40; ++i) {
    // 17 and 40 have no common factor, so i = 0, 1, 2, 3 gives 0, 17, 34, 11 and no number comes
    // twice.
    int n = (i * 17) % 40;  // a permutation, so that the file is out of order
    char alias[16];
    // Even numbers get a capital and odd ones do not. A sort that told case apart would put all
    // the even ones first; the expected order is 00, 01, 02 and so on.
    std::snprintf(alias, sizeof alias, "%s%02d", n % 2 == 0 ? "Alias" : "alias", n);
    // Each name has a run of 560 to 639 equal letters (581 times 'd' for i = 3), which makes the
    // address book larger than 22,400 bytes.
    std::string name =
        "Name " + std::to_string(i) + " " + std::string(560 + (i * 7) % 80, 'a' + i % 26);
    addr.push_back("user" + std::to_string(i) + "@example.org\xDE" + alias + "\xDE" + name);
  }
  // With case ignored the order is Clubs, family, Work; by plain bytes Work would come before
  // family.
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
  // The original ends in a byte 1A that the sorted content lacks, so a complete run is expected to
  // drop it.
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
// Files gives a marker in place of the bytes for what is not a regular file, and the marker is
// then left in `bytes`. For a missing entry `bytes` is not changed, so callers pass in an empty
// string.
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
// The book must differ from its sorted form. Were the two equal, a finished book would match the
// tests for the original first, and Complete could not be returned.
State StateOf(const ScratchDir& dir, const Book& book, std::string& why) {
  std::string own, backup, fresh;
  Entry ownEntry = Inspect(dir, book.name, own);
  Entry backupEntry = Inspect(dir, book.backup, backup);
  Entry freshEntry = Inspect(dir, book.fresh, fresh);
  // An empty file is a prefix too, so a new file just created and not yet written fits.
  bool freshFits = freshEntry == Entry::Missing ||
                   (freshEntry == Entry::Regular && StartsWith(book.sorted, fresh));
  // Compares bytes only, so a second link to the book and a moved book look the same here.
  bool backedUp = backupEntry == Entry::Regular && backup == book.original;
  if (freshFits && ownEntry == Entry::Regular && own == book.original) {
    // The backup step has not happened yet: the backup name is free or still holds the older
    // backup. A new file already begun makes it Moved.
    if (backupEntry == Entry::Missing || (book.oldBackup && backup == *book.oldBackup))
      return freshEntry == Entry::Missing ? State::Untouched : State::Moved;
    if (backedUp) return State::Moved;
  }
  if (freshFits && backedUp) {
    // With the book's own name gone, a mere prefix is not enough: the new content must be whole,
    // or no name would hold a full new book.
    if (ownEntry == Entry::Missing && fresh == book.sorted) return State::Moved;
    // The new content is in place, but a file left under the new name means the run had not
    // finished.
    if (ownEntry == Entry::Regular && own == book.sorted)
      return freshEntry == Entry::Missing ? State::Complete : State::Moved;
  }
  // Stopped right after the exchange: the book read under the new book's name, beside its
  // backup.
  if (backedUp && freshEntry == Entry::Regular && fresh == book.original &&
      ownEntry == Entry::Regular && own == book.sorted) {
    // Not Complete, because the new name still exists and a finished run leaves none.
    return State::Moved;
  }
  auto show = [](Entry entry, const std::string& bytes) {
    return (entry == Entry::Missing ? "nothing" : Visible(bytes.substr(0, 120))) + " (" +
           std::to_string(bytes.size()) + " bytes)";
  };
  // Set for Broken alone; after another state the caller's string keeps what it held before.
  why = book.name + " holds " + show(ownEntry, own) + ", " + book.backup + " holds " +
        show(backupEntry, backup) + ", " + book.fresh + " holds " + show(freshEntry, fresh);
  return State::Broken;
}

using tracekit::QuotedName;

// Reading stops at the first character that is not a digit, so "1, ..." gives 1. Text without a
// leading number gives 0.
int FirstNumber(const std::string& args) { return std::atoi(args.c_str()); }

}  // namespace

std::string Hex4(int value) {
  char text[8];
  // The mask keeps the result at four digits, which the buffer relies on: 5 gives 0005 and -1
  // gives FFFF.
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
  // The last line gets its line end as well, and an empty list gives empty bytes.
  for (const std::string& line : lines) bytes += line + "\r\n";
  return bytes;
}

void Fixture::Lay(const ScratchDir& dir) const {
  // The new name is left free, and the sorted content is only what later checks compare with.
  for (const Book* book : {&addr, &books}) {
    dir.Write(book->name, book->original);
    if (book->oldBackup) dir.Write(book->backup, *book->oldBackup);
  }
}

const Fixture& StandardFixture() {
  // Built at the first call and shared from then on, so the reference stays valid until the
  // program exits.
  static const Fixture fixture = MakeStandardFixture();
  return fixture;
}

std::vector<std::size_t> Trace::ProgramCalls(const std::string& name) const {
  std::vector<std::size_t> found;
  // Starts at the program's own first call, which leaves out those of process startup.
  for (std::size_t i = programStart; i < calls.size(); ++i)
    if (calls[i].name == name && calls[i].ours) found.push_back(i);
  return found;
}

int Trace::Occurrence(std::size_t i) const {
  // Counts from the very first call, startup included, and counts call i itself, as strace's
  // "when" does. For read, write, read the result at i = 2 is 2.
  int n = 0;
  for (std::size_t j = 0; j <= i; ++j) n += calls[j].name == calls[i].name;
  return n;
}

Trace TraceCompleteRun(const Fixture& fixture) {
  // The trace goes to a directory of its own, so that it does not turn up among the books.
  ScratchDir dir, traceDir;
  fixture.Lay(dir);
  testkit::RunOptions options;
  // Strings are cut at 40 characters in the trace, so byte counts below are taken from the calls'
  // results and not from their arguments.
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
  // -2 is no descriptor, so nothing matches until an open has been seen.
  int writingFd = -2, bookFd = -2;
  bool started = false;
  while (std::getline(lines, text)) {
    Call call;
    // A line that is no call takes no index, so indices count parsed calls and not lines of the
    // trace.
    if (!tracekit::ParseCall(text, call)) continue;
    // The counters are copied before this call is added to them, so each "before" value leaves out
    // the call's own bytes.
    call.stdoutBefore = stdoutBytes;
    // PrepareProcess's look at standard input is the first thing the program's code asks.
    if (!started && call.name == "fcntl" && StartsWith(call.args, "0, F_GETFD")) {
      started = true;
      // The call is appended at the end of the loop, so the present size is the index it will get.
      trace.programStart = trace.calls.size();
    }
    // A later match replaces an earlier one, so the index of the last such call remains.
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
      // Judged before the descriptor is forgotten below, so that closing the book still counts as
      // the program's own call. Afterwards the same number may belong to another file.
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
      // From the next call on, the byte counts refer to this file and start again at 0.
      writing = QuotedName(call.args);
      writingFd = static_cast<int>(call.result);
      written = 0;
    }
    trace.calls.push_back(call);
  }
  EXPECT_TRUE(started) << "the program's first call was not found in the trace";
  // Checks use the counted offsets to cut the transcript, so the two lengths must agree.
  EXPECT_EQ(stdoutBytes, FullTranscript().size());
  return trace;
}

const Trace& StandardTrace() {
  // The traced run happens once per test process, and its failed expectations are reported by the
  // test that asks first.
  static const Trace trace = TraceCompleteRun(StandardFixture());
  return trace;
}

Expected ForSignal(const Trace& trace, std::size_t i, int signal) {
  const Call& c = trace.calls[i];
  Expected e;
  e.signal = signal;
  e.stdoutBefore = c.stdoutBefore;
  // A console write may or may not have got through when the signal struck, so its length is kept
  // apart from the bytes that are certain.
  e.pieceLength =
      c.name == "write" && FirstNumber(c.args) == 1 ? static_cast<std::size_t>(c.result) : 0;
  // An empty name makes Check skip the test of the file's length.
  e.writing = c.writing == "ADDR.NEW" || c.writing == "BOOKS.NEW" ? c.writing : "";
  // Once exchanged with its book, the new book's name holds the book read; a signal at the
  // exchange lets it happen.
  for (std::size_t j = trace.programStart; j <= i && !e.writing.empty(); ++j)
    if (trace.calls[j].name == "renameat2" && QuotedName(trace.calls[j].args) == e.writing)
      e.writing.clear();
  e.writtenBefore = c.writtenBefore;
  e.writtenPiece = c.writesBook ? static_cast<std::size_t>(c.result) : 0;
  // SIGQUIT has its own installing call. With a handler installed at call 50, a signal at 49
  // kills, at 51 it gives a break, and at 50 either may happen; SIGKILL cannot be caught and kills
  // at any call.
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
  // The books are handled in order, so the second may change only when the first is finished. A
  // Broken second book counts as touched and can add two messages.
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
      // Takes out the bytes of a console write that is expected to be lost; with a length of 0 the
      // whole transcript is expected.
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
      // The size is tested first because substr throws when its start lies past the end. Error 5
      // must stand as 0005 at offset 15.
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
      // With 100 bytes before and a write of 20 under way, 100 or 120 bytes pass and 110 fail.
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
  // The text must occur in the transcript, twice when book 2 is asked for. A text of 12 bytes
  // found at offset 30 gives 42, which fits the stdoutBefore of an Expected.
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
    // A new file that is gone is not judged here; CheckInvariant has already looked at the names.
    if (Inspect(dir, expected.writing, own) == Entry::Regular) {
      std::size_t whole = expected.writtenBefore + expected.writtenPiece;
      // Exit code 3 means the break was handled, and the write under way must then be complete.
      // With 4096 bytes before and 1904 in the write, a break must leave 6000, while a killed run
      // may leave 4096 or 6000.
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
  // Must come before the return, which destroys the scratch directory.
  result.problems = Check(dir, fixture, result.run, expected);
  return result;
}

void Record(const std::string& what, const std::vector<std::string>& problems) {
  ++tally.runs;
  if (problems.empty()) ++tally.passed;
  // Also true for an empty list, so a run that passed counts here as well, and this count is never
  // below the passed one.
  if (std::none_of(problems.begin(), problems.end(),
                   [](const std::string& p) { return StartsWith(p, InvariantTag); }))
    ++tally.invariantHeld;
  // ADD_FAILURE does not end the test, so all the problems of a run are shown.
  for (const std::string& problem : problems) ADD_FAILURE() << what << ": " << problem;
}

}  // namespace faults
