// Test support: runs a program under strace in a scratch directory, to count the system
// calls it makes or to make one chosen call fail.
#pragma once

#include <string>
#include <vector>

#include "testkit.h"

namespace tracekit {

// Under an emulator (testkit::UnderEmulator) strace sees the emulator's system calls, not the
// program's: the tests that trace skip with this.
using testkit::UnderEmulator;
inline constexpr const char* EmulatorSkip =
    "strace of a program under qemu-user sees the emulator's calls";

// The test-only program that drives the file layer from a process of its own.
std::string ProbePath();

// The kit names a system call by what it does, as one kind for all the names Linux gives it on
// one architecture or another: "stat" is newfstatat on amd64 and statx on i386, "lseek" is
// _llseek on 32-bit machines, "unlink" is unlinkat where there is no unlink. Every other call
// is its own kind. KindOf gives the kind of a name strace shows.
std::string KindOf(const std::string& syscall);
// The system calls of the kinds in `kinds` (comma-separated), as a set for strace's -e options
// on any architecture.
std::string StraceSet(const std::string& kinds);

struct Call {
  std::string name;     // the kind: "read", "openat", "stat", ...
  std::string syscall;  // the name strace shows: "newfstatat", "statx", ...
  std::string args;     // everything between the parentheses
  long result = 0;      // -1 for a failed call
  int Fd() const;       // the first argument as a descriptor, -1 when it is none
};

// One line of strace's output, "[PID] name(args) = result ...": false for any other line.
bool ParseCall(const std::string& row, Call& call);
// The name between the first pair of double quotes of a call's arguments, or "".
std::string QuotedName(const std::string& args);

struct Traced {
  testkit::RunResult run;
  std::vector<Call> calls;
};

// Runs argv in `dir` under strace, recording the calls of the kinds in `syscalls`
// (comma-separated).
Traced Trace(const testkit::ScratchDir& dir, const std::vector<std::string>& argv,
             const std::string& syscalls, const testkit::RunOptions& options = {});

// The calls on the descriptor that the first open of `name` returned, from that open up to
// and including its close.
std::vector<Call> OnFile(const std::vector<Call>& calls, const std::string& name);
// The number, counting from 1 over every call of `syscall` in the trace, of the k-th one on
// the descriptor of the first open of `name`; 0 when there is none.
int NthOnFile(const std::vector<Call>& calls, const std::string& syscall, const std::string& name,
              int k = 1);
// The number, counting from 1 over every call of `syscall`, of the first one whose arguments
// contain `text`; 0 when there is none.
int FirstWith(const std::vector<Call>& calls, const std::string& syscall, const std::string& text);

// A wrapper for testkit::RunOptions that does `injection` (such as "error=EIO" or
// "signal=KILL") at call number n of the kind `syscall`. strace counts each system call of a
// kind apart; a run makes the calls of one kind through one of its names.
std::vector<std::string> Inject(const std::string& syscall, const std::string& injection, int n);
// Inject with "error=" `error` (an errno name such as "EIO").
std::vector<std::string> FailCall(const std::string& syscall, const std::string& error, int n);

}  // namespace tracekit
