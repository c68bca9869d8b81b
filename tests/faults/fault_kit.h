// Fault injection around the real program: a pair of books laid in a scratch directory, the
// system calls of a complete run as strace records them, what must come of a run in which one
// of them fails or is interrupted, and the check that no byte of either book was lost.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "syscall_trace.h"
#include "testkit.h"

namespace faults {

using testkit::AddressSanitizer;

// One address-book file: its bytes before the run and what a complete run makes of them.
struct Book {
  std::string name;    // "ADDR.DB"
  std::string backup;  // "ADDR.BAK"
  std::string fresh;   // "ADDR.NEW": the new book until it is whole and put in place
  std::string original;
  std::optional<std::string> oldBackup;  // the backup present before the run, if any
  std::string sorted;                    // the file after a complete run
};

struct Fixture {
  Book addr;
  Book books;
  void Lay(const testkit::ScratchDir& dir) const;
};

// A few dozen lines of ADDR.DB filling two buffers and a part, a BOOKS.DB that ends in a
// Ctrl-Z (so that reading stops short of the end and Close sets the file position back, the
// only use of lseek), and old backups of both (so that they are erased).
const Fixture& StandardFixture();

// Options that hold a run of bksort after the when-th call of a kind of the trace kit ("stat")
// or of a call by its name, as `user` if given: for testkit::Launch.
testkit::RunOptions HeldAt(const std::string& kind, int when,
                           const std::optional<testkit::User>& user = std::nullopt);

// Lines of an address-book file, each followed by CR LF.
std::string Crlf(const std::vector<std::string>& lines);

// One system call of a reference run, as strace shows it, and where the run stood at it.
struct Call : tracekit::Call {
  std::size_t stdoutBefore = 0;   // bytes written to standard output before this call
  std::string writing;            // the book created last, if any
  std::size_t writtenBefore = 0;  // bytes written to it before this call
  bool writesBook = false;        // a write to that book
  // Made by the program rather than by a sanitizer's runtime, which probes memory through
  // pipes of its own: calls on a descriptor other than 1, 2 or the open book are not ours.
  bool ours = true;
};

// The system calls of a complete run, from the dynamic loader's first on.
struct Trace {
  std::vector<Call> calls;
  std::size_t programStart = 0;    // first call made by the program's own code
  std::size_t breakInstalled = 0;  // the call that installs the SIGINT handler
  std::size_t quitInstalled = 0;   // and the SIGQUIT handler
  // The indices of the program's own calls of this name.
  std::vector<std::size_t> ProgramCalls(const std::string& name) const;
  // What strace's when= counts for calls[i]: the calls of its name up to it, loader's included.
  int Occurrence(std::size_t i) const;
};

// Traces one complete run of the fixture; fails the test if the run was not complete.
Trace TraceCompleteRun(const Fixture& fixture);
const Trace& StandardTrace();

// What must come of one run.
struct Expected {
  enum class Kind {
    Complete,  // exit 0, both books rewritten; maybe one console write missing
    Report,    // the report line of the failing operation and its exit code
    Killed,    // ended by `signal` before the break handler was in place
    Break,     // "^C" and exit code 3
    BreakOrKilled,
  };
  Kind kind = Kind::Complete;
  int exitCode = 0;
  std::string report;            // the last standard-output line, without its CR LF
  std::size_t stdoutBefore = 0;  // transcript bytes written before the fault
  std::size_t pieceLength =
      0;  // Complete: the console write that was lost; signals: the one under way
  int signal = 0;
  // Killed and Break: the book being written holds the bytes handed to the system before the
  // signal; after a kill perhaps the piece under way too, after a break always, since the
  // break is held back until a buffer write is done and recorded.
  std::string writing;
  std::size_t writtenBefore = 0;
  std::size_t writtenPiece = 0;
};

// The outcome of `signal` arriving at calls[i].
Expected ForSignal(const Trace& trace, std::size_t i, int signal);

// Every way the run broke the invariant or the expectation; empty when it held.
std::vector<std::string> Check(const testkit::ScratchDir& dir, const Fixture& fixture,
                               const testkit::RunResult& run, const Expected& expected);
// Standard output, standard error, exit code and report file against the expectation; the
// books' own states are not looked at.
std::vector<std::string> CheckOutput(const testkit::ScratchDir& dir, const testkit::RunResult& run,
                                     const Expected& expected);
// Expected outputs of a run that ends with the report line of a failed operation, written
// after the first `stdoutBefore` bytes of the complete transcript.
Expected ReportAfter(std::size_t stdoutBefore, int exitCode, const std::string& line);
// The transcript up to and including the line `text` of the first (or second) book.
std::size_t TranscriptThrough(const std::string& text, int book = 1);

// A book's lines sorted by one field, as a complete run writes them (fields never empty).
std::string SortedBy(std::vector<std::string> lines, int field);

// Only the invariant: every original byte of both books under its own name or its backup
// name, and the second book touched only after the first was complete.
std::vector<std::string> CheckInvariant(const testkit::ScratchDir& dir, const Fixture& fixture);

// Runs bksort on a fresh copy of the fixture under strace with one injection (e.g.
// "error=EIO") at the when-th call of `syscall`, and checks the run.
struct InjectedRun {
  testkit::RunResult run;
  std::vector<std::string> problems;
};
InjectedRun RunInjected(const Fixture& fixture, const std::string& syscall,
                        const std::string& injection, int when, const Expected& expected);

// Begins a problem that loses a byte of a book; the closing line counts the runs without one.
inline const std::string InvariantTag = "invariant: ";

// Counts a checked run for the closing line and turns its problems into test failures.
void Record(const std::string& what, const std::vector<std::string>& problems);

// Four upper-case hexadecimal digits, as the report file shows error numbers.
std::string Hex4(int value);

// The standard-error lines of a fatal error, and the report of a run that met another.
inline const std::string CreatedLine = "Runtime Error - ERRORINF.$$$ Created\r\n";
inline const std::string NotCreatedLine = "Runtime Error - ERRORINF.$$$ Not Created\r\n";
inline const std::string LockedLine = "OpenRead : ADDR.DB. Dos Error Code 11";

// Adds `what` to the problems of a run unless `ok`.
inline void Expect(std::vector<std::string>& problems, bool ok, const std::string& what) {
  if (!ok) problems.push_back(what);
}
// A mode as ls shows its number: four octal digits.
std::string Octal(unsigned mode);

}  // namespace faults
