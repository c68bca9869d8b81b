// What a run reads must be the book it looked at: a book rewritten in place with its times put
// back, a name swapped for a link between the look and the open, and links that would lead a
// run of root's to a file that is not the user's to copy out. Each case checks every file the
// run leaves and the run after it, as a startup script would follow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_kit.h"
#include "syscall_trace.h"

namespace faults {
namespace {

using testkit::FullTranscript;
using testkit::Launch;
using testkit::RunBksort;
using testkit::RunResult;
using testkit::ScratchDir;
using testkit::User;
using testkit::Visible;

const std::string ReportName = "ERRORINF.$$$";

std::string Ended(const RunResult& run) {
  return "exit code " + std::to_string(run.exitCode) + ", signal " + std::to_string(run.signal) +
         ", standard output " +
         Visible(run.out.substr(run.out.size() > 80 ? run.out.size() - 80 : 0)) +
         ", standard error " + Visible(run.err);
}

// strace's when= number of the first of the program's calls of `syscall` after calls[from]
// for which `is` holds; 0 when there is none.
int WhenFirst(const Trace& trace, const std::string& syscall, std::size_t from,
              const std::function<bool(const Call&)>& is) {
  for (std::size_t i : trace.ProgramCalls(syscall))
    if (i > from && is(trace.calls[i])) return trace.Occurrence(i);
  return 0;
}

// The open that reads ADDR.DB in a complete run.
std::size_t BookOpen(const Trace& trace) {
  for (std::size_t i : trace.ProgramCalls("openat")) {
    const Call& c = trace.calls[i];
    if (tracekit::QuotedName(c.args) == "ADDR.DB" && c.args.find("O_RDONLY") != std::string::npos)
      return i;
  }
  ADD_FAILURE() << "no open of ADDR.DB for reading in a complete run";
  return 0;
}

// Whether strace's line of a call is a look at ADDR.DB's own entry.
bool LooksAtBookEntry(const std::string& call) {
  // A look by name, whatever the architecture calls it (the trace kit's "stat").
  const bool look = call.find("stat(") != std::string::npos ||
                    call.find("statat(") != std::string::npos ||
                    call.find("statx(") != std::string::npos;
  return look && call.find("\"ADDR.DB\"") != std::string::npos &&
         call.find("AT_SYMLINK_NOFOLLOW") != std::string::npos;
}

// A run under strace, stopped after each call that one of `holds` names (a kind of call and
// strace's when= expression), in the order the run makes them. At each stop `act` is given the
// number of stops before it and strace's line of the call just made; then the run goes on.
RunResult RunStopping(const ScratchDir& dir,
                      const std::vector<std::pair<std::string, std::string>>& holds,
                      const std::function<void(int, const std::string&)>& act) {
  testkit::RunOptions options;
  for (const auto& [kind, when] : holds)
    options.moreHolds.emplace_back(tracekit::StraceSet(kind), when);
  Launch run(dir, {testkit::BksortPath()}, options);
  for (int stops = 0; run.WaitHeld(); ++stops) {
    act(stops, run.HeldAfter());
    run.Release();
  }
  return run.Finish();
}

// The files of `dir` but the report, which a refused run adds.
std::map<std::string, std::string> BesidesReport(const ScratchDir& dir) {
  std::map<std::string, std::string> files = dir.Files();
  files.erase(ReportName);
  return files;
}

// The run refused ADDR.DB at its open with `code` and changed nothing but its report.
void ExpectRefused(std::vector<std::string>& problems, const ScratchDir& dir, const RunResult& run,
                   const std::map<std::string, std::string>& before, int code,
                   const std::string& where) {
  const std::string line = "OpenRead : ADDR.DB. Dos Error Code " + std::to_string(code);
  for (const std::string& p :
       CheckOutput(dir, run, ReportAfter(testkit::TitleLines().size() + 2, 163, line)))
    problems.push_back(where + p);
  Expect(problems, BesidesReport(dir) == before, where + "the run changed more than its report");
}

// ---------------------------------------------------------------------------------------
// A book rewritten in place, its size and modification time as they were

// Writes `bytes`, of the book's size, over ADDR.DB in place and puts its times back, as cp -p,
// rsync --inplace -t or an edit followed by touch -r leave it; whether all of that held.
bool RewriteInPlace(const ScratchDir& dir, const std::string& bytes) {
  const std::string book = dir / "ADDR.DB";
  struct stat was, now;
  int out = ::open(book.c_str(), O_WRONLY);
  bool rewritten =
      ::stat(book.c_str(), &was) == 0 && out >= 0 &&
      ::pwrite(out, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  if (out >= 0) ::close(out);
  const timespec times[2] = {was.st_atim, was.st_mtim};
  return rewritten && ::utimensat(AT_FDCWD, book.c_str(), times, 0) == 0 &&
         ::stat(book.c_str(), &now) == 0 && now.st_size == was.st_size &&
         now.st_mtim.tv_sec == was.st_mtim.tv_sec && now.st_mtim.tv_nsec == was.st_mtim.tv_nsec &&
         now.st_ino == was.st_ino;
}

// The same bytes but one entry's address, as an editor saving in place leaves them.
std::string Edited(std::string bytes) {
  bytes.replace(bytes.find("user5@example.org"), 5, "edit5");
  return bytes;
}

// The four files after a plain run that followed the change: the changed book sorted, and kept.
std::map<std::string, std::string> ChangedBookSorted(const Fixture& f) {
  return {{"ADDR.DB", Edited(f.addr.sorted)},
          {"ADDR.BAK", Edited(f.addr.original)},
          {"BOOKS.DB", f.books.sorted},
          {"BOOKS.BAK", f.books.original}};
}

TEST(Guards, ABookRewrittenInPlaceWithItsTimesPutBackIsNotMovedAndTheNextRunKeepsTheChange) {
  const Fixture& f = StandardFixture();
  const Trace& trace = StandardTrace();
  const std::size_t open = BookOpen(trace);
  const long fd = trace.calls[open].result;
  auto onBook = [&](const Call& c) { return c.Fd() == fd; };
  struct Case {
    const char* what;
    std::string syscall;
  };
  const Case cases[] = {{"during its first read", "read"}, {"at its close", "close"}};
  const std::string changed = Edited(f.addr.original);
  for (const Case& c : cases) {
    ScratchDir dir;
    f.Lay(dir);
    std::vector<std::string> problems;
    const int when = WhenFirst(trace, c.syscall, open, onBook);
    ASSERT_NE(when, 0) << "no " << c.syscall << " of ADDR.DB in a complete run";
    bool rewritten = false;
    std::map<std::string, std::string> before;
    RunResult run =
        RunStopping(dir, {{c.syscall, std::to_string(when)}}, [&](int, const std::string&) {
          rewritten = RewriteInPlace(dir, changed);
          before = BesidesReport(dir);
        });
    Expect(problems, rewritten,
           "ADDR.DB could not be rewritten with its size and time kept while the run was held");
    for (const std::string& p :
         CheckOutput(dir, run,
                     ReportAfter(TranscriptThrough("reading...\r\naddressbook closed\r\n\r\n"), 175,
                                 "Rename : ADDR.DB. Dos Error Code 116")))
      problems.push_back(p);
    Expect(problems, BesidesReport(dir) == before, "the run changed more than its report");
    ::unlink((dir / ReportName).c_str());
    RunResult next = RunBksort(dir);
    Expect(problems, next.exitCode == 0 && next.out == FullTranscript() && next.err.empty(),
           "the next run: " + Ended(next));
    Expect(problems, dir.Files() == ChangedBookSorted(f),
           "after the next run the four files are not the changed book sorted and kept");
    Record(std::string("ADDR.DB rewritten in place, size and time kept, ") + c.what, problems);
  }
}

// At every call from the close of the book read up to the exchange that puts the new book in its
// place (before, the run reads the change and sorts it): the run ends with 116, the changed book
// under its name, and the next plain run sorts it.
TEST(Guards, ABookRewrittenInPlaceAtAnyCallBeforeTheExchangeIsNotReplaced) {
  const Fixture& f = StandardFixture();
  const Trace& trace = StandardTrace();
  const std::size_t open = BookOpen(trace);
  const long fd = trace.calls[open].result;
  std::size_t closed = open;
  while (closed < trace.calls.size() &&
         !(trace.calls[closed].name == "close" && trace.calls[closed].Fd() == fd))
    ++closed;
  std::size_t exchange = 0;
  for (std::size_t i : trace.ProgramCalls("renameat2"))
    if (exchange == 0 && tracekit::QuotedName(trace.calls[i].args) == f.addr.fresh) exchange = i;
  ASSERT_GT(exchange, closed) << "no close of ADDR.DB and exchange of ADDR.NEW in a complete run";
  const std::string changed = Edited(f.addr.original);
  const std::string line = "Rename : ADDR.DB. Dos Error Code 116";
  const std::string transcript = FullTranscript();
  int points = 0, held = 0;
  for (std::size_t i = closed; i < exchange; ++i) {
    const Call& c = trace.calls[i];
    // Memory calls vary in number from run to run (a sanitizer's above all).
    if (!c.ours || c.name == "mmap" || c.name == "munmap" || c.name == "brk" ||
        c.name == "madvise" || c.name == "mprotect" || c.name == "mremap")
      continue;
    ++points;
    const std::string at =
        c.name + " #" + std::to_string(trace.Occurrence(i)) + " (" + c.args.substr(0, 40) + ")";
    ScratchDir dir;
    f.Lay(dir);
    std::vector<std::string> problems;
    bool rewritten = false;
    RunResult run = RunStopping(dir, {{c.name, std::to_string(trace.Occurrence(i))}},
                                [&](int, const std::string&) {
                                  rewritten = RewriteInPlace(dir, changed);
                                  ++held;
                                });
    Expect(problems, rewritten, "ADDR.DB could not be rewritten while the run was held");
    // The report comes where the change is met: after any line of the transcript.
    const std::size_t cut =
        run.out.size() >= line.size() + 2 ? run.out.size() - line.size() - 2 : 0;
    const std::vector<std::string> output = CheckOutput(dir, run, ReportAfter(cut, 175, line));
    problems.insert(problems.end(), output.begin(), output.end());
    Expect(problems, dir.Exists("ADDR.DB") && dir.Read("ADDR.DB") == changed,
           "ADDR.DB does not hold the changed book");
    ::unlink((dir / ReportName).c_str());
    RunResult next = RunBksort(dir);
    Expect(problems, next.exitCode == 0 && next.out == transcript && next.err.empty(),
           "the next run: " + Ended(next));
    Expect(problems, dir.Files() == ChangedBookSorted(f),
           "after the next run the four files are not the changed book sorted and kept");
    Record("ADDR.DB rewritten in place after " + at, problems);
  }
  std::printf("%d points from the close of ADDR.DB to its exchange, %d held\n", points, held);
  EXPECT_EQ(held, points) << "the run was not held at every point";
}

// ---------------------------------------------------------------------------------------
// Links, and a swap between the look and the open, in a directory shared with a member

// A file only root may read (in a directory only root may enter), and what may tell it was
// copied out.
struct Vault {
  ScratchDir dir;
  const std::string line =
      "secret@vault.example\xDE"
      "Vault\xDE"
      "Only root may read this";
  Vault() { dir.Write("secret", line + "\r\n", 0644); }
  std::string Secret() const { return dir / "secret"; }
  void Check(std::vector<std::string>& problems, const ScratchDir& shared,
             const std::string& where) const {
    Expect(problems, dir.Files() == std::map<std::string, std::string>{{"secret", line + "\r\n"}},
           where + "the secret was changed");
    for (const auto& [name, bytes] : shared.Files())
      Expect(problems, bytes.find("secret@vault") == std::string::npos,
             where + name + " holds the secret's line");
  }
};

// A symbolic link at `path` to `target`, owned by `owner`.
void Plant(const std::string& path, const std::string& target, const User& owner) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  ASSERT_EQ(::lchown(path.c_str(), owner.uid, owner.gid), 0) << path;
}

TEST(Guards, ANameSwappedForALinkBetweenTheLookAndTheOpenCopiesOutNothing) {
  const std::optional<User> member = testkit::UnprivilegedUser();
  if (!member)
    GTEST_SKIP() << "only root can swap the book as a member of the group and run as root";
  const Fixture& f = StandardFixture();
  const Trace& trace = StandardTrace();
  // Held after the look at the name, after the open, and after the look again: the member
  // swaps the book for a link to the secret, puts it back, and swaps it again for the move.
  const std::size_t open = BookOpen(trace);
  auto entry = [](const Call& c) { return LooksAtBookEntry(c.name + "(" + c.args + ")"); };
  const int first = WhenFirst(trace, "stat", 0, entry),
            again = WhenFirst(trace, "stat", open, entry);
  ASSERT_TRUE(first != 0 && again != 0)
      << "no two looks at ADDR.DB around its open in a complete run";
  Vault vault;
  ScratchDir dir;
  f.Lay(dir);
  ASSERT_EQ(::chown(dir.path().c_str(), 0, member->gid), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 02775), 0);
  const std::string book = dir / "ADDR.DB", away = dir / ".ADDR.DB";
  auto swap = [&] {
    EXPECT_EQ(::rename(book.c_str(), away.c_str()), 0);
    Plant(book, vault.Secret(), *member);
  };
  const std::map<std::string, std::string> before = BesidesReport(dir);
  std::vector<std::string> problems;
  int holds = 0;
  RunResult run = RunStopping(dir,
                              {{"stat", std::to_string(first) + ".." + std::to_string(again) + "+" +
                                            std::to_string(again - first)},
                               {"openat", std::to_string(trace.Occurrence(open))}},
                              [&](int stop, const std::string& call) {
                                holds = stop + 1;
                                if (stop == 0 && LooksAtBookEntry(call)) swap();
                                if (stop == 1 && call.find("\"ADDR.DB\"") != std::string::npos) {
                                  EXPECT_EQ(::rename(away.c_str(), book.c_str()), 0);
                                }
                                if (stop == 2 && LooksAtBookEntry(call)) swap();
                              });
  Expect(problems, holds >= 2,
         "the run was held " + std::to_string(holds) + " times, not at the look and the open");
  vault.Check(problems, dir, "");
  // What the look found is no longer there: someone is moving files.
  ExpectRefused(problems, dir, run, before, 11, "");
  ::unlink((dir / ReportName).c_str());
  RunResult next = RunBksort(dir);
  Expect(problems, next.exitCode == 0 && next.out == FullTranscript(),
         "the next run: " + Ended(next));
  vault.Check(problems, dir, "after the next run: ");
  Expect(problems, dir.Read("ADDR.DB") == f.addr.sorted && dir.Read("ADDR.BAK") == f.addr.original,
         "the next run did not sort the book");
  Record("ADDR.DB swapped for a member's link to a root-only file between the look and the open",
         problems);
}

// Root's own link leads through a directory of the shared one; the member swaps that
// directory for a link to the vault after the run has looked at it, before the next step.
TEST(Guards, ADirectoryOnALinksWaySwappedForALinkBetweenTwoStepsCopiesOutNothing) {
  const std::optional<User> member = testkit::UnprivilegedUser();
  if (!member)
    GTEST_SKIP() << "only root can swap a directory as a member of the group and run as root";
  const Fixture& f = StandardFixture();
  Vault vault;
  auto lay = [&](const ScratchDir& dir) {
    f.Lay(dir);
    ASSERT_EQ(::chown(dir.path().c_str(), 0, member->gid), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 02775), 0);
    ASSERT_EQ(::mkdir((dir / "SHELF").c_str(), 0755), 0);
    ASSERT_EQ(::rename((dir / "ADDR.DB").c_str(), (dir / "SHELF/secret").c_str()), 0);
    ASSERT_EQ(::symlink("SHELF/secret", (dir / "ADDR.DB").c_str()), 0);
  };
  // Where the run looks at the directory, in a run that nobody disturbs.
  ScratchDir reference;
  lay(reference);
  const tracekit::Traced traced = tracekit::Trace(reference, {testkit::BksortPath()}, "openat2");
  ASSERT_EQ(traced.run.exitCode, 0) << Ended(traced.run);
  const int when = tracekit::FirstWith(traced.calls, "openat2", "\"SHELF\"");
  if (when == 0)
    GTEST_SKIP()
        << "the system cannot look at a name through no link (openat2), so the walk cannot tell";
  ScratchDir dir;
  lay(dir);
  const std::map<std::string, std::string> before = BesidesReport(dir);
  std::vector<std::string> problems;
  bool swapped = false;
  RunResult run =
      RunStopping(dir, {{"openat2", std::to_string(when)}}, [&](int, const std::string& call) {
        swapped = call.find("\"SHELF\"") != std::string::npos &&
                  ::rename((dir / "SHELF").c_str(), (dir / ".SHELF").c_str()) == 0;
        if (swapped) Plant(dir / "SHELF", vault.dir.path(), *member);
      });
  Expect(problems, swapped, "the run was not held at its look at SHELF");
  vault.Check(problems, dir, "");
  std::map<std::string, std::string> expected = before;
  expected[".SHELF"] = "<dir>";
  expected["SHELF"] = "<link>";
  ExpectRefused(problems, dir, run, expected, 11, "");
  // The member's link is there now, and judged at its step.
  ::unlink((dir / ReportName).c_str());
  RunResult next = RunBksort(dir);
  vault.Check(problems, dir, "the next run: ");
  for (const std::string& p : CheckOutput(dir, next,
                                          ReportAfter(testkit::TitleLines().size() + 2, 163,
                                                      "OpenRead : ADDR.DB. Dos Error Code 13")))
    problems.push_back("the next run: " + p);
  Record(
      "a directory on root's link's way swapped for a member's link to the vault between two steps",
      problems);
}

// ---------------------------------------------------------------------------------------
// A symbolic link of root's given a second name by another user

// fs.protected_hardlinks set for the test and put back after it.
class HardlinkProtection {
 public:
  explicit HardlinkProtection(const std::string& value) {
    old_ = testkit::ReadFile(Path);
    set_ = !old_.empty() && Write(value);
  }
  ~HardlinkProtection() {
    if (set_) Write(old_);
  }
  HardlinkProtection(const HardlinkProtection&) = delete;
  HardlinkProtection& operator=(const HardlinkProtection&) = delete;
  bool set() const { return set_; }

 private:
  static constexpr const char* Path = "/proc/sys/fs/protected_hardlinks";
  static bool Write(const std::string& value) {
    int fd = ::open(Path, O_WRONLY);
    bool written =
        fd >= 0 && ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    if (fd >= 0) ::close(fd);
    return written;
  }
  std::string old_;
  bool set_ = false;
};

// Without the kernel's protection another user may link any file, a link of root's too, into a
// directory of their own. Root's run there must not take that link for root's own and copy
// what it leads to where that user can read it.
TEST(Guards, ARootLinkThatAnotherUserGaveASecondNameIsRefusedAndCopiesOutNothing) {
  const std::optional<User> other = testkit::UnprivilegedUser();
  if (!other) GTEST_SKIP() << "only root can run over another user's directory";
  HardlinkProtection unprotected("0");
  if (!unprotected.set()) GTEST_SKIP() << "fs.protected_hardlinks cannot be set to 0 here";
  Vault vault;
  ScratchDir roots, theirs;
  ASSERT_EQ(::chmod(roots.path().c_str(), 0755), 0);
  ASSERT_EQ(::symlink(vault.Secret().c_str(), (roots / "link").c_str()), 0);
  ASSERT_EQ(::chown(theirs.path().c_str(), other->uid, other->gid), 0);
  ASSERT_EQ(::chmod(theirs.path().c_str(), 0755), 0);
  testkit::RunOptions as;
  as.user = other;
  const RunResult linked =
      testkit::RunProgram(theirs, {"/bin/ln", "-P", roots / "link", "ADDR.DB"}, as);
  ASSERT_EQ(linked.exitCode, 0) << "the other user could not link root's link: " << linked.err;
  const std::map<std::string, std::string> before = BesidesReport(theirs);
  const RunResult run = RunBksort(theirs);
  std::vector<std::string> problems;
  ExpectRefused(problems, theirs, run, before, EACCES, "");
  vault.Check(problems, theirs, "");
  Record("root's link to a root-only file, linked by another user as ADDR.DB", problems);
}

TEST(Guards, ALinkIsFollowedOnlyWhereEveryLinkOnTheWayIsTheUsersOrTheFileOwners) {
  const std::optional<User> member = testkit::UnprivilegedUser();
  if (!member) GTEST_SKIP() << "only root can lay links of another user and run where they lead";
  const User root{0, 0};
  // The links laid in the shared directory, in order: name, target, owner. "@secret" is the
  // root-only file, "@vault" its directory, "@own" a book of the member's elsewhere.
  struct Link {
    const char* name;
    const char* target;
    bool byMember;
  };
  struct Case {
    const char* what;
    bool memberDirectory;  // the directory is the member's, else root's and shared with the group
    std::vector<Link> links;
    bool followed;
  };
  const Case cases[] = {
      {"the directory owner's link to a root-only file",
       true,
       {{"ADDR.DB", "@secret", true}},
       false},
      {"root's own link to the member's link to a root-only file",
       false,
       {{"HOP", "@secret", true}, {"ADDR.DB", "HOP", false}},
       false},
      {"root's own link into a directory the member linked to the vault",
       false,
       {{"SHELF", "@vault", true}, {"ADDR.DB", "SHELF/secret", false}},
       false},
      {"the member's link to the member's own book", true, {{"ADDR.DB", "@own", true}}, true},
      {"root's own link to the member's link to the member's own book",
       false,
       {{"HOP", "@own", true}, {"ADDR.DB", "HOP", false}},
       true},
  };
  const Fixture& f = StandardFixture();
  for (const Case& c : cases) {
    Vault vault;
    ScratchDir dir, elsewhere;
    f.Lay(dir);
    elsewhere.Write("book", f.addr.original, 0640);
    ASSERT_EQ(::chown((elsewhere / "book").c_str(), member->uid, member->gid), 0);
    ASSERT_EQ(::unlink((dir / "ADDR.DB").c_str()), 0);
    if (c.memberDirectory) {
      for (const auto& [name, bytes] : dir.Files())
        ASSERT_EQ(::chown((dir / name).c_str(), member->uid, member->gid), 0);
      ASSERT_EQ(::chown(dir.path().c_str(), member->uid, member->gid), 0);
    } else {
      ASSERT_EQ(::chown(dir.path().c_str(), 0, member->gid), 0);
      ASSERT_EQ(::chmod(dir.path().c_str(), 02775), 0);
    }
    const std::map<std::string, std::string> places = {
        {"@secret", vault.Secret()}, {"@vault", vault.dir.path()}, {"@own", elsewhere / "book"}};
    for (const Link& l : c.links)
      Plant(dir / l.name, places.contains(l.target) ? places.at(l.target) : l.target,
            l.byMember ? *member : root);
    std::vector<std::string> problems;
    const std::map<std::string, std::string> before = BesidesReport(dir);
    for (const char* where : {"", "the next run: "}) {
      RunResult run = RunBksort(dir);
      vault.Check(problems, dir, where);
      Expect(problems, elsewhere.Read("book") == f.addr.original,
             std::string(where) + "the linked book was changed");
      if (!c.followed) {
        ExpectRefused(problems, dir, run, before, 13, where);
      } else {
        Expect(problems, run.exitCode == 0 && run.out == FullTranscript() && run.err.empty(),
               std::string(where) + "the run: " + Ended(run));
        Expect(problems, dir.Read("ADDR.DB") == f.addr.sorted,
               std::string(where) + "ADDR.DB is not the sorted book");
      }
    }
    Record(std::string("ADDR.DB ") + c.what + ", two runs as root", problems);
  }
}

}  // namespace
}  // namespace faults
