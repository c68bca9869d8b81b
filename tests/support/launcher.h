// The one way the tests start a program: in a directory, its standard input /dev/null and its
// standard output and error captured through pipes (a file would meet a run's file-size
// limit), as another user if asked, held at a system call if
// asked (strace stops it there), and killed at a deadline. Nothing here needs GoogleTest.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scratch.h"

namespace testkit {

// A user other than root for a run: its user and group ids.
struct User {
  uid_t uid;
  gid_t gid;
};
// When the tests run as root, a user without privileges that a run may take (nobody);
// nothing otherwise, or when the system has no such user.
std::optional<User> UnprivilegedUser();
// The program at `path` where the user can run it: the path itself, or a copy in a fresh
// directory under /tmp that everyone may enter, removed when the test program ends. A run as
// another user runs its program through it.
std::string RunnableBy(const std::string& path, const User& user);

// True in a cross build whose tests run under an emulator (qemu-user).
constexpr bool UnderEmulator() {
#ifdef BKSORT_EMULATOR
  return true;
#else
  return false;
#endif
}
// argv as it runs here: in a cross build, a program named by its path (one built here, or a
// copy of it), unless it is the system's own under /usr or /bin, runs under the build's
// emulator, as ctest runs the tests.
std::vector<std::string> Emulated(std::vector<std::string> argv);

// Runs started with one gate wait until it opens, so that they are let go at the same moment.
class Gate {
 public:
  Gate();
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  void Open();
  int waitEnd() const { return ends_[0]; }
  int openEnd() const { return ends_[1]; }

 private:
  int ends_[2] = {-1, -1};
};

// Where strace stops a run: right after the when-th call of `call` returns, counted from 1 in
// each process (a shell's children count their own). `call` may be a set as strace writes one
// ("?statx,?newfstatat"); `steps`, where given, is strace's when= expression ("2..8+3") in
// place of `when`.
struct Hold {
  Hold() = default;
  Hold(std::string call, int when = 1) : call(std::move(call)), when(when) {}
  Hold(std::string call, std::string steps) : call(std::move(call)), steps(std::move(steps)) {}
  std::string call;
  int when = 1;
  std::string steps;
};

struct RunOptions {
  // What RunBksort puts after and before bksort, e.g. wrapper {"strace", "-o", "/dev/null", ...};
  // Launch and RunProgram run the command they are given as it is.
  std::vector<std::string> args;
  std::vector<std::string> wrapper;
  bool closeStdout = false;
  std::optional<rlim_t> fileSizeLimit;
  std::optional<rlim_t> addressSpaceLimit;
  // The run is killed this long after it was started or let go from its hold, whichever is later.
  int timeoutSeconds = 60;
  // The run gives up root for this user, with the program where it can reach it; exit code 126
  // if it cannot.
  std::optional<User> user;
  std::optional<Hold> hold;
  // Further holds beside `hold`; the run stops at each in the order it meets them.
  std::vector<Hold> moreHolds;
  const Gate* gate = nullptr;
};

struct RunResult {
  std::string out;
  std::string err;
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
};

// A program started in the background in a process group of its own; its destructor kills
// whatever of it still runs. Its output is read whenever it is asked about, and waits in the
// pipes (up to a megabyte) meanwhile.
class Launch {
 public:
  Launch(const std::string& directory, std::vector<std::string> argv,
         const RunOptions& options = {});
  Launch(const ScratchDir& dir, std::vector<std::string> argv, const RunOptions& options = {})
      : Launch(dir.path(), std::move(argv), options) {}
  ~Launch();
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  // Whether it still runs (held counts as running).
  bool Running();
  // Waits until the run is stopped at its next hold; false when it ended first or was not held
  // within 30 s.
  bool WaitHeld();
  // strace's line of the call the run is held after.
  const std::string& HeldAfter() const { return heldAfter_; }
  // The held program's process (under strace, not strace's); 0 when it is not held.
  pid_t Held() const { return held_; }
  // Lets a held run go on.
  void Release();
  // Waits until the run has written `text` to its standard output; false when it closed the
  // stream first or did not write it within 30 s.
  bool WaitForOutput(const std::string& text);
  // Sends `signal` to the process started (strace where a hold wraps the run).
  void Send(int signal);
  // Kills the whole process group, tracer and program at once, and reaps it.
  void Kill();
  // Lets it go on if held, waits for its end until the deadline (then kills it), and returns
  // what it wrote and how it ended.
  RunResult Finish();
  // What strace logged of the hold's call, one line each.
  std::string HoldLog() const;

 private:
  bool Reap(bool block);
  // Reads what the streams hold, waiting up to `milliseconds` for something to happen; whether
  // a stream is still open.
  bool Drain(int milliseconds);

  std::optional<ScratchDir> io_;  // the hold's log
  int timeoutSeconds_;
  std::chrono::steady_clock::time_point started_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int streams_[2] = {-1, -1};
  std::string out_, err_;
  bool killed_ = false;
  pid_t held_ = 0;
  int stops_ = 0;  // holds met so far
  std::string heldAfter_;
  int status_ = 0;
  bool done_ = false;
};

// Starts a program and waits for its end.
RunResult RunProgram(const std::string& directory, const std::vector<std::string>& argv,
                     const RunOptions& options = {});
RunResult RunProgram(const ScratchDir& dir, const std::vector<std::string>& argv,
                     const RunOptions& options = {});

}  // namespace testkit
