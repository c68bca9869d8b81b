// Crashes on a real file system: an ext4 image mounted through a loop device, the program
// stopped after one of its system calls, the file system shut down as by a power loss (its
// journal written out first, or lost), the program killed, the file system mounted again.
// Every book must then be whole, and again after one more ordinary run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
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
using testkit::RunProgram;
using testkit::RunResult;
using testkit::ScratchDir;
using testkit::Visible;
using Clock = std::chrono::steady_clock;

// The file system's shutdown request and its flags (ext4's and others'; not in this system's headers).
const unsigned long ShutDownRequest = _IOR('X', 125, std::uint32_t);
enum class Journal : std::uint32_t { Flushed = 1, Lost = 2 };

constexpr const char* ImageName = "image";
constexpr off_t ImageSize = 32 << 20;
const std::set<std::string> NamesOnTheImage = {"ADDR.DB",      "ADDR.BAK", "BOOKS.DB", "BOOKS.BAK",
                                               "ERRORINF.$$$", "lost+found"};

// The program in PATH or in the system directories, which a root shell need not list.
std::optional<std::string> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return std::nullopt;
}

// Why no image can be mounted here, if it cannot.
std::optional<std::string> WhyNoImage() {
  if (::geteuid() != 0) return "not root: mounting a loop device needs root";
  if (::access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control: this system has no loop devices";
  if (!FindProgram("mkfs.ext4")) return "mkfs.ext4 is missing";
  return std::nullopt;
}

std::string Failed(const std::string& what, const RunResult& run) {
  return what + " failed (exit code " + std::to_string(run.exitCode) + "): " + run.err;
}

// An ext4 image in a scratch directory, mounted on another: the directory the books live in.
class Ext4Image {
 public:
  ~Ext4Image() {
    if (mounted_) Unmount();
  }

  const ScratchDir& books() const { return mountPoint_; }

  // An empty file system, mounted; the reason when there can be none.
  std::optional<std::string> Make() {
    const std::string image = scratch_ / ImageName;
    scratch_.Write(ImageName, "");
    if (::truncate(image.c_str(), ImageSize) != 0)
      return "cannot make the image file: " + std::string(std::strerror(errno));
    RunResult made = RunProgram(scratch_, {*FindProgram("mkfs.ext4"), "-q", "-F", image});
    if (made.exitCode != 0) return Failed("mkfs.ext4", made);
    return Mount();
  }

  // Empties the file system and lays the fixture, all of it on the disk.
  void Reset(const Fixture& fixture) const {
    for (const auto& [name, bytes] : mountPoint_.Files())
      if (name != "lost+found") ::unlink((mountPoint_ / name).c_str());
    fixture.Lay(mountPoint_);
    int fd = ::open(mountPoint_.path().c_str(), O_RDONLY | O_DIRECTORY);
    ::syncfs(fd);
    ::close(fd);
  }

  // From now on the file system writes nothing more to the disk, as if the power went.
  std::optional<std::string> ShutDown(Journal journal) const {
    int fd = ::open(mountPoint_.path().c_str(), O_RDONLY | O_DIRECTORY);
    std::uint32_t flag = static_cast<std::uint32_t>(journal);
    int result = fd < 0 ? -1 : ::ioctl(fd, ShutDownRequest, &flag);
    int error = errno;
    if (fd >= 0) ::close(fd);
    if (result != 0) return "the shutdown failed: " + std::string(std::strerror(error));
    return std::nullopt;
  }

  // Mounts the disk again: what the journal holds is replayed.
  std::optional<std::string> Remount() {
    if (auto failed = Unmount()) return failed;
    return Mount();
  }

 private:
  std::optional<std::string> Mount() {
    RunResult run = RunProgram(scratch_, {"mount", "-o", "loop", scratch_ / ImageName, mountPoint_.path()});
    if (run.exitCode != 0) return Failed("mount", run);
    mounted_ = true;
    return std::nullopt;
  }

  // A killed program may take a moment to let go of its directory and files.
  std::optional<std::string> Unmount() {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (::umount2(mountPoint_.path().c_str(), 0) != 0) {
      if (errno != EBUSY || Clock::now() > deadline) {
        std::string why = std::strerror(errno);
        ::umount2(mountPoint_.path().c_str(), MNT_DETACH);
        mounted_ = false;
        return "the unmount failed: " + why;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    mounted_ = false;
    return std::nullopt;
  }

  ScratchDir scratch_;     // the image and the tracer's log
  ScratchDir mountPoint_;  // destroyed after the unmount, so never with the file system on it
  bool mounted_ = false;
};

// bksort in `dir` under strace, which sends it SIGSTOP as it enters the when-th call of
// `name`: the call runs, then the program stops before its next one.
class StoppedRun {
 public:
  StoppedRun(const ScratchDir& dir, const std::string& log, const std::string& name, int when) : log_(log) {
    ::unlink(log.c_str());  // a log of an earlier run would tell of its stop
    strace_ = ::fork();
    if (strace_ != 0) return;
    ::setpgid(0, 0);  // so that the tracer and the program can be ended together
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(127);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGQUIT, SIG_DFL);
    const std::string trace = "trace=" + tracekit::StraceSet(name);
    const std::string inject = "inject=" + tracekit::StraceSet(name) + ":signal=SIGSTOP:when=" + std::to_string(when);
    const std::string program = testkit::BksortPath();
    ::execlp("strace", "strace", "-f", "-o", log.c_str(), "-e", trace.c_str(), "-e", inject.c_str(),
             program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  StoppedRun(const StoppedRun&) = delete;
  StoppedRun& operator=(const StoppedRun&) = delete;
  ~StoppedRun() { Kill(); }

  // True once the program is stopped; false when it ended first or did not stop in time.
  bool WaitForStop() {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      // strace logs the stop, after the call, as "PID --- stopped by SIGSTOP ---".
      std::ifstream in(log_);
      std::string line;
      while (std::getline(in, line)) {
        if (line.find("--- stopped by SIGSTOP ---") == std::string::npos) continue;
        program_ = static_cast<pid_t>(std::atoi(line.c_str()));
        return program_ > 0 && IsStopped(program_);
      }
      if (::waitpid(strace_, &status_, WNOHANG) == strace_) {
        done_ = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Kills the program; strace, which waits for it, then ends too.
  void Kill() {
    if (done_) return;
    if (program_ > 0) {
      ::kill(program_, SIGKILL);
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (!(done_ = ::waitpid(strace_, &status_, WNOHANG) == strace_) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!done_) {
      ::kill(-strace_, SIGKILL);
      ::waitpid(strace_, &status_, 0);
      done_ = true;
    }
  }

 private:
  static bool IsStopped(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) != 0) continue;
      std::size_t state = line.find_first_not_of(" \t", 6);
      return state != std::string::npos && (line[state] == 'T' || line[state] == 't');
    }
    return false;
  }

  std::string log_;
  pid_t strace_ = -1;
  pid_t program_ = -1;
  int status_ = 0;
  bool done_ = false;
};

// ---------------------------------------------------------------------------------------
// What must hold after a crash

using Entries = std::map<std::string, std::string>;

// Each book's bytes, as they were or as a complete run writes them, under its own name or its
// backup name.
void ExpectWhole(std::vector<std::string>& problems, const Entries& files, const Fixture& fixture,
                 const std::string& when) {
  for (const Book* book : {&fixture.addr, &fixture.books}) {
    bool whole = false;
    for (const std::string& name : {book->name, book->backup}) {
      auto found = files.find(name);
      whole = whole || (found != files.end() && (found->second == book->original || found->second == book->sorted));
    }
    if (whole) continue;
    std::string held;
    for (const std::string& name : {book->name, book->backup}) {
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
             (files.contains(book.name) ? std::to_string(files.at(book.name).size()) + " bytes" : "nothing") +
             " and " + book.backup + " " +
             (files.contains(book.backup) ? std::to_string(files.at(book.backup).size()) + " bytes" : "nothing"));
}

// How many books the transcript had reported written after this many bytes.
int BooksReported(std::size_t transcriptBytes) {
  int books = 0;
  for (int book : {1, 2})
    if (transcriptBytes >= TranscriptThrough("writing...\r\naddressbook closed\r\n", book)) books = book;
  return books;
}

// One more ordinary run: it completes, or refuses a book it must not sort.
void ExpectNextRun(std::vector<std::string>& problems, const RunResult& run, const Entries& files,
                   const Fixture& fixture) {
  ExpectWhole(problems, files, fixture, "after the next run");
  if (run.exitCode == 0) {
    Expect(problems, run.out == FullTranscript() && run.err.empty(),
           "the next run completed with the transcript " + Visible(run.out) + " / " + Visible(run.err));
    for (const Book* book : {&fixture.addr, &fixture.books}) {
      auto found = files.find(book->name);
      Expect(problems, found != files.end() && found->second == book->sorted,
             "the next run completed, but " + book->name + " is not sorted");
    }
    return;
  }
  const bool refused = run.out.find("OpenRead : ADDR.DB. Dos Error Code ") != std::string::npos ||
                       run.out.find("OpenRead : BOOKS.DB. Dos Error Code ") != std::string::npos;
  Expect(problems, run.exitCode == 163 && refused,
         "the next run ended with exit code " + std::to_string(run.exitCode) + ", signal " +
             std::to_string(run.signal) + ", standard output " + Visible(run.out));
}

// ---------------------------------------------------------------------------------------
// The cases

enum class Size { Small, Large };
struct Case {
  Size size;
  Journal journal;
};

std::string Label(const Case& c) {
  return std::string(c.size == Size::Small ? "SmallBook" : "LargeBook") +
         (c.journal == Journal::Flushed ? "JournalFlushed" : "JournalLost");
}
void PrintTo(const Case& c, std::ostream* out) { *out << Label(c); }

// The standard fixture with an ADDR.DB of about 2 MB, its lines out of order.
Fixture LargeFixture() {
  constexpr int Lines = 3300;
  std::vector<std::string> lines;
  for (int i = 0; i < Lines; ++i) {
    char alias[16];
    std::snprintf(alias, sizeof alias, "alias%05d", (i * 1237) % Lines);  // a permutation
    lines.push_back("user" + std::to_string(i) + "@example.org\xDE" + alias + "\xDE" + "Name " + std::to_string(i) +
                    " " + std::string(560 + i % 80, static_cast<char>('a' + i % 26)));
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

class Crash : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (auto why = WhyNoImage()) GTEST_SKIP() << *why;
    if (auto why = image_.Make()) GTEST_SKIP() << "no ext4 image can be mounted here: " << *why;
  }

  void TearDown() override {
    if (tally_.cuts == 0) return;
    std::printf("%s: %d cuts tried, states whole after the crash %d, after the next run %d; every book "
                "reported written on the disk after %d\n",
                ::testing::UnitTest::GetInstance()->current_test_info()->name(), tally_.cuts, tally_.wholeAfterCrash,
                tally_.wholeAfterNextRun, tally_.reportedOnDisk);
    std::fflush(stdout);
  }

  // The kit traces a run in a scratch directory under TMPDIR: here one on the image, so that
  // the calls counted are those made on this file system.
  Trace TraceOnTheImage(const Fixture& fixture) {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::optional<std::string> saved = tmpdir != nullptr ? std::optional<std::string>(tmpdir) : std::nullopt;
    ::setenv("TMPDIR", image_.books().path().c_str(), 1);
    Trace trace = TraceCompleteRun(fixture);
    saved ? ::setenv("TMPDIR", saved->c_str(), 1) : ::unsetenv("TMPDIR");
    return trace;
  }

  // The program's calls after which it is stopped: all of them but its last, exit_group, and
  // those that only map memory, which leave the disk as the call before them did (and which a
  // sanitizer's runtime makes a different number of from run to run); of a large book's reads
  // and writes, every tenth.
  static std::vector<std::size_t> Cuts(const Trace& trace, Size size) {
    static const std::set<std::string> memory = {"mmap", "munmap", "mremap", "madvise", "mprotect", "brk"};
    std::vector<std::size_t> cuts;
    int bulk = 0;
    for (std::size_t i = trace.programStart; i < trace.calls.size(); ++i) {
      const Call& call = trace.calls[i];
      if (!call.ours || call.name == "exit_group" || memory.count(call.name)) continue;
      const bool isBulk = call.name == "read" || call.writesBook;
      if (size == Size::Small || !isBulk || bulk++ % 10 == 0) cuts.push_back(i);
    }
    return cuts;
  }

  // Runs bksort until it has made the call `cut` of the trace, shuts the file system down and
  // kills the program. Returns the bytes of the transcript it had written by then.
  std::size_t CrashAfter(const Trace& trace, std::size_t cut, std::vector<std::string>& problems) {
    const Call& call = trace.calls[cut];
    StoppedRun run(image_.books(), logs_ / "strace.log", call.name, trace.Occurrence(cut));
    Expect(problems, run.WaitForStop(), "the program did not stop after the call: it ran differently from the trace");
    if (auto failed = image_.ShutDown(GetParam().journal)) problems.push_back(*failed);
    run.Kill();
    return cut + 1 < trace.calls.size() ? trace.calls[cut + 1].stdoutBefore : FullTranscript().size();
  }

  // Mounts the file system again and checks the books, then once more after an ordinary run.
  void CheckAfterCrash(const Fixture& fixture, std::size_t transcriptBytes, std::vector<std::string>& problems) {
    if (auto failed = image_.Remount()) {
      problems.push_back(*failed);
      remountFailed_ = true;
      return;
    }
    ++tally_.cuts;
    const Entries afterCrash = image_.books().Files();
    const std::size_t before = problems.size();
    ExpectWhole(problems, afterCrash, fixture, "after the crash");
    tally_.wholeAfterCrash += problems.size() == before;
    const std::size_t beforeDurable = problems.size();
    const Book* books[] = {&fixture.addr, &fixture.books};
    for (int i = 0; i < BooksReported(transcriptBytes); ++i)
      ExpectDurable(problems, afterCrash, *books[i], "after the crash");
    tally_.reportedOnDisk += problems.size() == beforeDurable;

    const std::size_t beforeNextRun = problems.size();
    RunResult next = RunBksort(image_.books());
    ExpectNextRun(problems, next, image_.books().Files(), fixture);
    tally_.wholeAfterNextRun += problems.size() == beforeNextRun;
  }

  std::string Name(const std::string& what) const {
    return what + (GetParam().journal == Journal::Flushed ? ", journal flushed" : ", journal lost");
  }

  Ext4Image image_;
  ScratchDir logs_;
  bool remountFailed_ = false;
  struct {
    int cuts = 0;
    int wholeAfterCrash = 0;
    int wholeAfterNextRun = 0;
    int reportedOnDisk = 0;
  } tally_;
};

TEST_P(Crash, AfterAnyCallEveryBookIsWholeAndStaysSo) {
  const Fixture& fixture = FixtureOf(GetParam().size);
  const Trace trace = TraceOnTheImage(fixture);
  const std::vector<std::size_t> cuts = Cuts(trace, GetParam().size);
  for (std::size_t i : cuts) {
    std::vector<std::string> problems;
    image_.Reset(fixture);
    CheckAfterCrash(fixture, CrashAfter(trace, i, problems), problems);
    const Call& call = trace.calls[i];
    Record(Name("stopped after call " + std::to_string(i) + " (" + call.name + " " + call.args.substr(0, 40) + ")"),
           problems);
    if (remountFailed_) break;
  }
}

// A power loss right after the run has ended: both books were reported written, so both are
// on the disk.
TEST_P(Crash, RightAfterACompleteRunBothBooksAreOnTheDisk) {
  const Fixture& fixture = FixtureOf(GetParam().size);
  std::vector<std::string> problems;
  image_.Reset(fixture);
  RunResult run = RunBksort(image_.books());
  Expect(problems, run.exitCode == 0 && run.out == FullTranscript(),
         "the run did not complete: exit code " + std::to_string(run.exitCode) + ", " + Visible(run.out));
  if (auto failed = image_.ShutDown(GetParam().journal)) problems.push_back(*failed);
  CheckAfterCrash(fixture, run.out.size(), problems);
  Record(Name("shut down after a complete run"), problems);
}

INSTANTIATE_TEST_SUITE_P(Ext4, Crash,
                         ::testing::Values(Case{Size::Small, Journal::Flushed}, Case{Size::Small, Journal::Lost},
                                           Case{Size::Large, Journal::Flushed}, Case{Size::Large, Journal::Lost}),
                         [](const ::testing::TestParamInfo<Case>& info) { return Label(info.param); });

}  // namespace
}  // namespace faults
