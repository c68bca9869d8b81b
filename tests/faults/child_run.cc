/*
 * Starts a program in a forked child with its output going to files, and collects exit code,
 * signal and output once it ends. A held run puts strace in that child, so the process waited for
 * is strace while the one stopped and continued is the traced program, known by the pid in the
 * trace. The caller alternates waiting for a hold with releasing it, then finishes.
 */
#include "child_run.h"
#include "syscall_trace.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace faults {

namespace {

// In the child just forked: SIGINT and SIGQUIT as by default and no signal blocked, whatever
// the test runner left, then argv; exit code 127 when it cannot be run.
[[noreturn]] void ExecInChild(const std::vector<std::string>& argv) {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGQUIT, SIG_DFL);
  // The signal mask survives an exec, so a signal left blocked here would stay blocked in the
  // program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

}  // namespace

Child::Child(const testkit::ScratchDir& dir, const std::vector<std::string>& argv, const int* gate,
             const std::optional<testkit::User>& user) {
  pid_ = ::fork();
  if (pid_ != 0) return;
  int out = ::open((io_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = ::open((io_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int null = ::open("/dev/null", O_RDONLY);
  if (out < 0 || err < 0 || null < 0) ::_exit(127);
  // The groups go first, since after setuid the child may no longer have the right to change them.
  // The output files are already open by now, so the user needs no access to their directory.
  if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) ::_exit(126);
  if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
  ::dup2(null, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  // The child's own copy of the writing end must be closed, or its read would never see the end of
  // the pipe.
  if (gate != nullptr) {
    ::close(gate[1]);
    char c;
    while (::read(gate[0], &c, 1) > 0) {
    }
  }
  ExecInChild(argv);
}

Child::~Child() {
  if (!done_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

bool Child::Running() const {
  if (pid_ <= 0 || done_) return false;
  // Anything but 0 means the child has been reaped here; its status is kept for Finish, and done_
  // prevents a second wait.
  if (::waitpid(pid_, &status_, WNOHANG) == 0) return true;
  done_ = true;
  return false;
}

testkit::RunResult Child::Finish() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done_) {
    pid_t got = ::waitpid(pid_, &status_, WNOHANG);
    if (got == pid_ || got < 0) break;
    // The loop goes on after the kill, so that the child is still reaped and signal 9 reported.
    if (std::chrono::steady_clock::now() > deadline) ::kill(pid_, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done_ = true;
  testkit::RunResult r;
  r.out = io_.Read("out");
  r.err = io_.Read("err");
  if (WIFEXITED(status_)) r.exitCode = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) r.signal = WTERMSIG(status_);
  return r;
}

namespace {

// strace holding bksort at `holds`, writing its trace into `traceDir` as the run's user.
std::vector<std::string> HeldArgv(const testkit::ScratchDir& traceDir, const std::vector<Hold>& holds) {
  ::chmod(traceDir.path().c_str(), 0777);
  std::vector<std::string> argv = {"strace", "-f", "-o", traceDir / "trace"};
  std::string traced;
  for (const Hold& h : holds) {
    const std::string set = tracekit::StraceSet(h.syscall);
    traced += (traced.empty() ? "" : ",") + set;
    argv.insert(argv.end(), {"-e", "inject=" + set + ":signal=STOP:when=" + h.when});
  }
  argv.insert(argv.end(), {"-e", "trace=" + traced, testkit::BksortPath()});
  return argv;
}

}  // namespace

HeldRun::HeldRun(const testkit::ScratchDir& dir, const std::string& syscall, int when,
                 const std::optional<testkit::User>& user)
    : HeldRun(dir, {Hold{syscall, std::to_string(when)}}, user) {}

HeldRun::HeldRun(const testkit::ScratchDir& dir, const std::vector<Hold>& holds,
                 const std::optional<testkit::User>& user)
    : child_(dir, HeldArgv(traceDir_, holds), nullptr, user) {}

// A program left stopped would not end by itself once strace is killed.
HeldRun::~HeldRun() { Release(); }

bool HeldRun::WaitHeld() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (traceDir_.Exists("trace")) {
      std::istringstream lines(traceDir_.Read("trace"));
      int stops = 0;
      std::string call;
      for (std::string line; std::getline(lines, line);) {
        // The whole trace is read again each time, so stops already met are counted past: with
        // stops_ at 1, the second stop line is the new one.
        if (line.find("--- stopped by SIGSTOP ---") != std::string::npos && ++stops > stops_) {
          stops_ = stops;
          // With -f and -o, strace begins each line with the pid.
          held_ = std::atoi(line.c_str());
          heldAfter_ = call;
          return held_ > 0;
        }
        if (line.find(" --- ") == std::string::npos) call = line;
      }
    }
    if (!child_.Running()) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  return false;
}

void HeldRun::Release() {
  if (held_ > 0) ::kill(held_, SIGCONT);
  held_ = 0;
}

testkit::RunResult HeldRun::Finish() {
  Release();
  return child_.Finish();
}

}  // namespace faults
