/*
 * Runs programs as child processes and checks how they end: by exit code, by what reached the two
 * output streams and by the files left in a scratch directory. The break tests go through
 * SignalAfterOutput, which waits until a known text has arrived before it sends the signal, so
 * that the signal meets the program at a known point and not after a guessed delay.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fatal_probe_kit.h"
#include "syscall_trace.h"
#include "testkit.h"

namespace {

using testkit::RunOptions;
using testkit::RunProgram;
using testkit::RunResult;
using testkit::ScratchDir;
using testkit::Visible;
using namespace fatalprobe;

// The first child of a process: the program that strace runs.
pid_t ChildOf(pid_t pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  // Stays -1 when the list is empty or cannot be opened, since a read that finds nothing leaves
  // the variable alone.
  pid_t child = -1;
  children >> child;
  return child;
}

// Runs `argv` in `dir` and, once its standard output holds `marker`, sends it `signal`; with
// `toChild`, to the program that `argv` runs, such as strace's.
RunResult SignalAfterOutput(const ScratchDir& dir, const std::vector<std::string>& argv,
                            const std::string& marker, int signal, bool toChild = false) {
  // Close-on-exec drops the pipe ends themselves at exec, while the dup2 copies on 1 and 2
  // survive; so end of file comes once the program's own copies are gone.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGQUIT, SIG_DFL);
    std::vector<std::string> run = testkit::Emulated(argv);
    // Holds pointers into the strings of `run`, which must therefore live until the exec.
    std::vector<char*> args;
    for (const std::string& a : run) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  auto readSome = [](int fd, std::string& sink) {
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) sink.append(buffer, static_cast<std::size_t>(n));
    return n > 0;
  };
  RunResult result;
  pollfd ready = {out[0], POLLIN, 0};
  bool seen = false;
  // Searches all output so far before each wait, so a marker that arrives in pieces is still
  // found; end of output or 20 s of silence also stops it.
  while (!(seen = result.out.find(marker) != std::string::npos) && ::poll(&ready, 1, 20000) > 0 &&
         readSome(out[0], result.out)) {
  }
  EXPECT_TRUE(seen) << "never wrote " << Visible(marker) << "; wrote " << Visible(result.out);
  // The test for a positive target matters: kill with -1 would signal every process the user may
  // reach.
  pid_t target = toChild ? ChildOf(pid) : pid;
  ::kill(target > 0 ? target : pid, seen && target > 0 ? signal : SIGKILL);
  // A program that does not end at the signal is killed, so that the test fails, not hangs.
  auto drain = [&](int fd, std::string& sink) {
    pollfd pending = {fd, POLLIN, 0};
    while (::poll(&pending, 1, 20000) > 0 && readSome(fd, sink)) {
    }
    // A timed-out poll leaves revents at 0, whereas end of file leaves a hang-up flag there.
    if (pending.revents == 0) {
      ADD_FAILURE() << "still running 20 s after the signal";
      ::kill(pid, SIGKILL);
      while (readSome(fd, sink)) {
      }
    }
  };
  drain(out[0], result.out);
  drain(err[0], result.err);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

TEST(EndProcess, ExitProceduresRunInOrderUpToFour) {
  ScratchDir dir;
  RunResult r = Probe(dir, {"exit-order"});
  EXPECT_EQ(r.out, "1234");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
}

TEST(EndProcess, FatalErrorInAnExitProcedureEndsAtOnce) {
  ScratchDir dir;
  RunResult r = Probe(dir, {"fatal-in-exit"});
  EXPECT_EQ(r.out, "1late\r\n");  // the third procedure never runs
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 170);
  EXPECT_TRUE(dir.Files().empty()) << "no report file while terminating";
}

// While terminating, OnBreak holds nothing back: BreakHandler writes the echo, and its EndProcess
// call finds Terminating set and leaves with 3 at once.
TEST(EndProcess, BreakInAnExitProcedureEndsAtOnceWith3) {
  for (int signal : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(signal);
    ScratchDir dir;
    RunResult r = SignalAfterOutput(dir, {ProbePath, "break-in-exit"}, "1", signal);
    EXPECT_EQ(r.out, "1");  // the third procedure never runs
    EXPECT_EQ(r.err, "^C");
    EXPECT_EQ(r.exitCode, 3);
  }
}

// A break while bksort waits for the first read of ADDR.DB, held up by strace.
TEST(Break, CtrlCWhileReadingEndsWith3AndTouchesNoBook) {
  if (tracekit::UnderEmulator()) GTEST_SKIP() << tracekit::EmulatorSkip;
  const std::string reading = testkit::TitleLines() + "\r\nfile opened\r\nreading...\r\n";
  for (int signal : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    ScratchDir dir;
    // Both books are in descending order, so a sorted rewrite would show in the comparisons below.
    dir.Write("ADDR.DB", "b\r\na\r\n");
    dir.Write("BOOKS.DB", "y\r\nx\r\n");
    // The signal goes to strace's child, not strace, whose exit code repeats the child's; the
    // trace goes to /dev/null to keep standard error for the echo.
    RunResult r =
        SignalAfterOutput(dir,
                          {"/usr/bin/strace", "-f", "-o", "/dev/null", "-P", dir / "ADDR.DB", "-e",
                           "inject=read:delay_enter=1s", testkit::BksortPath()},
                          reading, signal, true);
    EXPECT_EQ(Visible(r.out), Visible(reading));
    EXPECT_EQ(r.err, "^C");  // no line end
    EXPECT_EQ(r.exitCode, 3);
    auto files = dir.Files();
    EXPECT_EQ(files.size(), 2u) << "no backup and no report file";
    EXPECT_EQ(files["ADDR.DB"], "b\r\na\r\n");
    EXPECT_EQ(files["BOOKS.DB"], "y\r\nx\r\n");
  }
}

}  // namespace
