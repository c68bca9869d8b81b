// Every system call of a complete run fails in turn, is cut short, or is the moment the
// program is killed or interrupted; after each run no byte of either book may be lost and the
// program must say truthfully what happened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fault_kit.h"

namespace faults {
namespace {

struct Errno {
  int value;
  const char* name;
};

struct SyscallKind {
  const char* name;
  std::vector<Errno> errors;  // realistic failures of this call
  bool interruptible;         // EINTR can happen here
  bool shortWrite;
};

const Errno Eio{EIO, "EIO"}, Enospc{ENOSPC, "ENOSPC"}, Eacces{EACCES, "EACCES"},
    Eperm{EPERM, "EPERM"}, Einval{EINVAL, "EINVAL"}, Ewouldblock{EWOULDBLOCK, "EAGAIN"},
    Enolck{ENOLCK, "ENOLCK"};

// EINTR where it can happen is answered by making the call again: the run completes.
const SyscallKind Kinds[] = {
    {"openat", {Eacces, Eio}, true, false},
    {"read", {Eio}, true, false},
    {"pread64", {Eio}, true, false},
    {"write", {Eio, Enospc}, true, true},
    {"close", {Eio}, true, false},
    {"lseek", {Eio}, false, false},
    {"stat", {Eio, Eacces}, false, false},
    {"unlink", {Eacces, Eio}, false, false},
    {"link", {Eperm, Eio}, false, false},  // EPERM: a file system without second names
    {"renameat2", {Eacces, Eio, Einval}, false, false},  // EINVAL: no exchange; a plain rename
    {"fsync", {Eio, Enospc}, false, false},
    {"fchmod", {Eperm}, false, false},
    {"fchown", {Eperm}, false, false},
    {"flock", {Ewouldblock, Enolck}, false, false},  // held by another run; no locks here
    {"fcntl", {Eio}, false, false},
    {"rt_sigaction", {Einval}, false, false},
    {"statfs", {Eio}, false, false},
    // Not brk: the kernel's brk never returns an error number (it answers the old break), so an
    // injected one hands the allocator a wild address. Exhausted memory has a test of its own.
};

void PrintTo(const SyscallKind& kind, std::ostream* out) { *out << kind.name; }

// What one failing call makes of the run: it completes, or it ends with the report line
// `label` + ". Dos Error Code " + the injected error's number (or `code` where one is given).
constexpr int Injected = -1;
struct Outcome {
  int exitCode = 0;  // 0: the run completes
  const char* label = "";
  int code = Injected;
};
constexpr Outcome Goes() { return {}; }
constexpr Outcome Ends(int exitCode, const char* label, int code = Injected) {
  return {exitCode, label, code};
}
constexpr int Short = 0;  // a write that takes fewer bytes than given, with no error

enum class Runner { Anyone, Root, User };
// One call of a complete run of the standard fixture: its kind, its number among the program's
// calls of that kind (console writes, which a failure only leaves out of the transcript, not
// counted), what it is made on as What shows it, and what a failure there does.
struct Site {
  const char* kind;
  int n;
  const char* on;
  Outcome failed;
  std::vector<std::pair<int, Outcome>> except = {};  // errors that do otherwise
  Runner runner = Runner::Anyone;
};

// Where a step of the book cycle moves, the rows of its calls change, and only they.
const Site Rows[] = {
    // Opens: the book; the backup only for another run's lock; the new book, exclusively; the
    // directory for its flush (one that cannot be opened is flushed with its file system).
    {"openat", 1, "ADDR.DB", Ends(163, "OpenRead : ADDR.DB")},
    {"openat", 2, "ADDR.BAK", Goes()},
    {"openat", 3, "ADDR.NEW", Ends(165, "Create : ADDR.NEW")},
    {"openat", 4, ".", Ends(168, "Flush : "), {{EACCES, Goes()}}},
    {"openat", 5, "BOOKS.DB", Ends(163, "OpenRead : BOOKS.DB")},
    {"openat", 6, "BOOKS.BAK", Goes()},
    {"openat", 7, "BOOKS.NEW", Ends(165, "Create : BOOKS.NEW")},
    {"openat", 8, ".", Ends(168, "Flush : "), {{EACCES, Goes()}}},
    {"read", 1, "fd ADDR.DB", Ends(167, "RdBin : ")},
    {"read", 2, "fd ADDR.DB", Ends(167, "RdBin : ")},
    {"read", 3, "fd ADDR.DB", Ends(167, "RdBin : ")},
    {"read", 4, "fd ADDR.DB", Ends(167, "RdBin : ")},
    {"read", 5, "fd BOOKS.DB", Ends(167, "RdBin : ")},
    // Each book is read again after the exchange, its checksum held to the one of the bytes the
    // reader took: a failure there is a change (the names swapped back).
    {"pread64", 1, "fd ADDR.DB", Ends(175, "Rename : ADDR.DB", ESTALE)},
    {"pread64", 2, "fd ADDR.DB", Ends(175, "Rename : ADDR.DB", ESTALE)},
    {"pread64", 3, "fd BOOKS.DB", Ends(175, "Rename : BOOKS.DB", ESTALE)},
    {"pread64", 4, "fd BOOKS.DB", Ends(175, "Rename : BOOKS.DB", ESTALE)},
    // A full buffer that cannot be written is WrBin 240; the remainder, written at the close,
    // is Flush with the error (0 after a short write, which sets none).
    {"write", 1, "fd ADDR.NEW", Ends(166, "WrBin : ", 240)},
    {"write", 2, "fd ADDR.NEW", Ends(166, "WrBin : ", 240)},
    {"write", 3, "fd ADDR.NEW", Ends(168, "Flush : ")},
    {"write", 4, "fd BOOKS.NEW", Ends(168, "Flush : ")},
    {"close", 1, "fd ADDR.DB", Ends(160, "Close : ")},
    {"close", 2, "fd ADDR.NEW", Ends(160, "Close : ")},
    {"close", 3, "fd BOOKS.DB", Ends(160, "Close : ")},
    {"close", 4, "fd BOOKS.NEW", Ends(160, "Close : ")},
    // BOOKS.DB ends in a Ctrl-Z: the reader asks where it is and sets the position back.
    {"lseek", 1, "fd BOOKS.DB", Ends(169, "GetPos : ")},
    {"lseek", 2, "fd BOOKS.DB", Ends(170, "Seek : ")},
    // Looks. "entry": the name itself, links not followed.
    // What interrupted runs left under the new books' names, before the first book.
    {"stat", 1, "ADDR.NEW entry", Ends(163, "OpenRead : ADDR.NEW")},
    {"stat", 2, "BOOKS.NEW entry", Ends(163, "OpenRead : BOOKS.NEW")},
    // The book's name before its open, the open file (what it is; whether it is a device),
    // the name again (a change meanwhile is another run at work), the backup for its lock.
    {"stat", 3, "ADDR.DB entry", Ends(163, "OpenRead : ADDR.DB")},
    {"stat", 4, "fd ADDR.DB", Ends(163, "OpenRead : ADDR.DB")},
    {"stat", 5, "fd ADDR.DB", Goes()},
    {"stat", 6, "ADDR.DB entry", Ends(163, "OpenRead : ADDR.DB", EWOULDBLOCK)},
    {"stat", 7, "ADDR.BAK entry", Goes()},
    // Before the backup is made: the book unchanged, the old backup (a failed look keeps it,
    // and the link meets the name taken), whether either book's name leads to it.
    {"stat", 8, "ADDR.DB", Ends(175, "Rename : ADDR.DB", ESTALE)},
    {"stat", 9, "ADDR.BAK entry", Ends(175, "Rename : ADDR.DB", EEXIST)},
    {"stat", 10, "ADDR.BAK entry", Ends(175, "Rename : ADDR.DB", EEXIST)},
    {"stat", 11, "ADDR.DB", Ends(175, "Rename : ADDR.DB", EEXIST)},
    {"stat", 12, "BOOKS.DB", Ends(175, "Rename : ADDR.DB", EEXIST)},
    // Whether the backup is a second name of the book already (a failure: it is not), then
    // the link's new name (a failure: taken for a second name of the kernel's, which the next
    // look checks), where the backup leads after the link.
    {"stat", 13, "ADDR.DB entry", Goes()},
    {"stat", 14, "ADDR.BAK entry", Goes()},
    {"stat", 15, "ADDR.BAK entry", Goes()},
    {"stat", 16, "ADDR.BAK", Ends(175, "Rename : ADDR.DB", ESTALE)},
    // The new book's own lock; the book unchanged before the exchange; what the exchange put
    // under the new book's name.
    {"stat", 17, "fd ADDR.NEW", Goes()},
    {"stat", 18, "ADDR.DB", Ends(175, "Rename : ADDR.DB", ESTALE)},
    {"stat", 19, "ADDR.NEW entry", Ends(163, "OpenRead : ADDR.NEW")},
    {"stat", 20, "BOOKS.DB entry", Ends(163, "OpenRead : BOOKS.DB")},
    {"stat", 21, "fd BOOKS.DB", Ends(163, "OpenRead : BOOKS.DB")},
    {"stat", 22, "fd BOOKS.DB", Goes()},
    {"stat", 23, "BOOKS.DB entry", Ends(163, "OpenRead : BOOKS.DB", EWOULDBLOCK)},
    {"stat", 24, "BOOKS.BAK entry", Goes()},
    {"stat", 25, "BOOKS.DB", Ends(175, "Rename : BOOKS.DB", ESTALE)},
    {"stat", 26, "BOOKS.BAK entry", Ends(175, "Rename : BOOKS.DB", EEXIST)},
    {"stat", 27, "BOOKS.BAK entry", Ends(175, "Rename : BOOKS.DB", EEXIST)},
    {"stat", 28, "ADDR.DB", Ends(175, "Rename : BOOKS.DB", EEXIST)},
    {"stat", 29, "BOOKS.DB", Ends(175, "Rename : BOOKS.DB", EEXIST)},
    {"stat", 30, "BOOKS.DB entry", Goes()},
    {"stat", 31, "BOOKS.BAK entry", Goes()},
    {"stat", 32, "BOOKS.BAK entry", Goes()},
    {"stat", 33, "BOOKS.BAK", Ends(175, "Rename : BOOKS.DB", ESTALE)},
    {"stat", 34, "fd BOOKS.NEW", Goes()},
    {"stat", 35, "BOOKS.DB", Ends(175, "Rename : BOOKS.DB", ESTALE)},
    {"stat", 36, "BOOKS.NEW entry", Ends(163, "OpenRead : BOOKS.NEW")},
    // The old backups, and the books read once the exchange put them under the new names.
    {"unlink", 1, "ADDR.BAK", Ends(174, "Erase : ADDR.BAK")},
    {"unlink", 2, "ADDR.NEW", Ends(174, "Erase : ADDR.NEW")},
    {"unlink", 3, "BOOKS.BAK", Ends(174, "Erase : BOOKS.BAK")},
    {"unlink", 4, "BOOKS.NEW", Ends(174, "Erase : BOOKS.NEW")},
    // No second names here: the book goes to its backup name by a rename once the new one is
    // whole.
    {"link", 1, "ADDR.DB", Ends(175, "Rename : ADDR.DB"), {{EPERM, Goes()}}},
    {"link", 2, "BOOKS.DB", Ends(175, "Rename : BOOKS.DB"), {{EPERM, Goes()}}},
    // No exchange here: a plain rename after a fresh look.
    {"renameat2", 1, "ADDR.NEW", Ends(175, "Rename : ADDR.NEW"), {{EINVAL, Goes()}}},
    {"renameat2", 2, "BOOKS.NEW", Ends(175, "Rename : BOOKS.NEW"), {{EINVAL, Goes()}}},
    // Each new book flushed, given its owner and mode, flushed again; the directory after.
    {"fsync", 1, "fd ADDR.NEW", Ends(168, "Flush : ")},
    {"fsync", 2, "fd ADDR.NEW", Ends(168, "Flush : ")},
    {"fsync", 3, "fd .", Ends(168, "Flush : ")},
    {"fsync", 4, "fd BOOKS.NEW", Ends(168, "Flush : ")},
    {"fsync", 5, "fd BOOKS.NEW", Ends(168, "Flush : ")},
    {"fsync", 6, "fd .", Ends(168, "Flush : ")},
    {"fchmod", 1, "fd ADDR.NEW", Ends(160, "Close : ")},
    {"fchmod", 2, "fd BOOKS.NEW", Ends(160, "Close : ")},
    // Root gives the new book the book's owner as it is made (a refusal is met again, and
    // reported, when it is finished) and as it is finished; anyone else gives the group, and
    // where that is refused the group's permission bits go.
    {"fchown", 1, "fd ADDR.NEW", Goes(), {}, Runner::Root},
    {"fchown", 2, "fd ADDR.NEW", Ends(160, "Close : "), {}, Runner::Root},
    {"fchown", 3, "fd BOOKS.NEW", Goes(), {}, Runner::Root},
    {"fchown", 4, "fd BOOKS.NEW", Ends(160, "Close : "), {}, Runner::Root},
    {"fchown", 1, "fd ADDR.NEW", Ends(160, "Close : "), {{EPERM, Goes()}}, Runner::User},
    {"fchown", 2, "fd BOOKS.NEW", Ends(160, "Close : "), {{EPERM, Goes()}}, Runner::User},
    // A lock held elsewhere on the book or its backup ends the run at that book; a lock the
    // file system cannot give is done without; the new book's lock is only for other runs.
    {"flock", 1, "fd ADDR.DB", Goes(), {{EWOULDBLOCK, Ends(163, "OpenRead : ADDR.DB")}}},
    {"flock", 2, "fd ADDR.BAK", Goes(), {{EWOULDBLOCK, Ends(163, "OpenRead : ADDR.DB")}}},
    {"flock", 3, "fd ADDR.NEW", Goes()},
    {"flock", 4, "fd BOOKS.DB", Goes(), {{EWOULDBLOCK, Ends(163, "OpenRead : BOOKS.DB")}}},
    {"flock", 5, "fd BOOKS.BAK", Goes(), {{EWOULDBLOCK, Ends(163, "OpenRead : BOOKS.DB")}}},
    {"flock", 6, "fd BOOKS.NEW", Goes()},
    // The look at the standard handles; the second handles that keep the locks (only the
    // book's is needed).
    {"fcntl", 1, "fd stdin", Goes()},
    {"fcntl", 2, "fd stdout", Goes()},
    {"fcntl", 3, "fd stderr", Goes()},
    {"fcntl", 4, "fd ADDR.DB", Ends(163, "OpenRead : ADDR.DB")},
    {"fcntl", 5, "fd ADDR.BAK", Goes()},
    {"fcntl", 6, "fd ADDR.NEW", Goes()},
    {"fcntl", 7, "fd BOOKS.DB", Ends(163, "OpenRead : BOOKS.DB")},
    {"fcntl", 8, "fd BOOKS.BAK", Goes()},
    {"fcntl", 9, "fd BOOKS.NEW", Goes()},
    {"rt_sigaction", 1, "SIGPIPE", Goes()},
    {"rt_sigaction", 2, "SIGXFSZ", Goes()},
    {"rt_sigaction", 3, "SIGINT", Goes()},
    {"rt_sigaction", 4, "SIGQUIT", Goes()},
    // What the directory's file system cannot do; where it cannot be asked, an ordinary one.
    {"statfs", 1, ".", Goes()},
};

bool IsConsole(const Call& c) { return c.name == "write" && (c.Fd() == 1 || c.Fd() == 2); }

// The name a descriptor was opened as, through the duplicates that keep its lock.
std::string FileOf(const Trace& trace, std::size_t i, int fd) {
  if (fd <= 2) return fd == 0 ? "stdin" : fd == 1 ? "stdout" : "stderr";
  for (std::size_t j = i; j-- > 0;) {
    const Call& o = trace.calls[j];
    if (o.result != fd) continue;
    if (o.name == "openat") return tracekit::QuotedName(o.args);
    if (o.name == "fcntl" && o.args.find("F_DUPFD") != std::string::npos)
      return FileOf(trace, j, o.Fd());
  }
  return "?";
}

// What calls[i] is made on, as the table names it.
std::string What(const Trace& trace, std::size_t i) {
  const Call& c = trace.calls[i];
  if (int fd = c.Fd(); fd >= 0) return "fd " + FileOf(trace, i, fd);
  if (c.name == "rt_sigaction") return c.args.substr(0, c.args.find(','));
  std::string name = tracekit::QuotedName(c.args);
  if (c.name == "stat" && c.args.find("AT_SYMLINK_NOFOLLOW") != std::string::npos) name += " entry";
  return name;
}

std::vector<const Site*> RowsOf(const std::string& kind) {
  const Runner runner = ::geteuid() == 0 ? Runner::Root : Runner::User;
  std::vector<const Site*> rows;
  for (const Site& s : Rows)
    if (kind == s.kind && (s.runner == Runner::Anyone || s.runner == runner)) rows.push_back(&s);
  return rows;
}

// What calls[i], whose row is `row`, failing with `error` must give.
Expected ExpectedAt(const Trace& trace, std::size_t i, const Site& row, int error) {
  const Call& c = trace.calls[i];
  Expected e;
  if (IsConsole(c)) {  // the run goes on without that piece of the transcript
    e.stdoutBefore = c.stdoutBefore;
    e.pieceLength = static_cast<std::size_t>(c.result);
    return e;
  }
  Outcome o = row.failed;
  for (const auto& [which, instead] : row.except)
    if (which == error) o = instead;
  if (o.exitCode == 0) return e;
  return ReportAfter(c.stdoutBefore, o.exitCode,
                     std::string(o.label) + ". Dos Error Code " +
                         std::to_string(o.code == Injected ? error : o.code));
}

std::string Describe(const std::string& injection, int when) {
  return "inject=" + injection + ":when=" + std::to_string(when);
}

class EverySyscall : public ::testing::TestWithParam<SyscallKind> {
 protected:
  // Why this kind cannot be tried here, or "" when it can.
  std::string Unavailable() {
    if (std::string(GetParam().name) == "fchown" && ::geteuid() != 0 &&
        StandardTrace().ProgramCalls("fchown").empty())
      return "only root hands the new book to the old one's owner: without root a run makes no "
             "fchown call";
    return "";
  }

  // The program's own calls of this kind in a complete run, each with its row of the table
  // (none for a console write); the table must name them as the run makes them.
  std::vector<std::pair<std::size_t, const Site*>> Sites() {
    const SyscallKind& kind = GetParam();
    const Trace& trace = StandardTrace();
    std::vector<std::pair<std::size_t, const Site*>> sites;
    const std::vector<const Site*> rows = RowsOf(kind.name);
    std::string made;
    std::size_t n = 0;
    for (std::size_t i : trace.ProgramCalls(kind.name)) {
      if (IsConsole(trace.calls[i])) {
        sites.push_back({i, nullptr});
        continue;
      }
      const Site* row = n < rows.size() ? rows[n] : nullptr;
      ++n;
      made += " #" + std::to_string(n) + " " + What(trace, i);
      if (row != nullptr && row->on == What(trace, i) && row->n == static_cast<int>(n))
        sites.push_back({i, row});
    }
    EXPECT_FALSE(trace.ProgramCalls(kind.name).empty())
        << "a complete run makes no " << kind.name << " call";
    EXPECT_TRUE(n == rows.size() && sites.size() == trace.ProgramCalls(kind.name).size())
        << "the table's " << kind.name << " rows do not name the run's calls, which are:" << made;
    std::printf("%s: %zu calls in a complete run\n", kind.name, sites.size());
    return sites;
  }

  void Run(std::size_t site, const std::string& what, const Expected& expected) {
    const SyscallKind& kind = GetParam();
    int when = StandardTrace().Occurrence(site);
    InjectedRun r = RunInjected(StandardFixture(), kind.name, what, when, expected);
    Record(Describe(std::string(kind.name) + ":" + what, when), r.problems);
  }
};

TEST_P(EverySyscall, FailsAtEveryOccurrence) {
  if (std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const SyscallKind& kind = GetParam();
  const Trace& trace = StandardTrace();
  const Site goes{"", 0, "", Goes()};
  for (const auto& [site, row] : Sites()) {
    const Site& r = row != nullptr ? *row : goes;
    for (const Errno& error : kind.errors)
      Run(site, std::string("error=") + error.name, ExpectedAt(trace, site, r, error.value));
    if (kind.interruptible) Run(site, "error=EINTR", ExpectedAt(trace, site, goes, EINTR));
    if (kind.shortWrite) Run(site, "retval=1", ExpectedAt(trace, site, r, Short));
  }
}

TEST_P(EverySyscall, KilledOrInterruptedAtEveryOccurrence) {
  struct Signal {
    int value;
    const char* name;
  };
  if (std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const Signal signals[] = {{SIGKILL, "KILL"}, {SIGINT, "INT"}, {SIGQUIT, "QUIT"}};
  for (const auto& [site, row] : Sites())
    for (const Signal& s : signals)
      Run(site, std::string("signal=") + s.name, ForSignal(StandardTrace(), site, s.value));
}

INSTANTIATE_TEST_SUITE_P(Syscalls, EverySyscall, ::testing::ValuesIn(Kinds),
                         [](const ::testing::TestParamInfo<SyscallKind>& info) {
                           std::string name = info.param.name;
                           std::erase(name, '_');
                           return name;
                         });

}  // namespace
}  // namespace faults
