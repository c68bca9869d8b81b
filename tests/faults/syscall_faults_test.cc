// Every system call of a complete run fails in turn, is cut short, or is the moment the
// program is killed or interrupted; after each run no byte of either book may be lost and the
// program must say truthfully what happened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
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

const SyscallKind Kinds[] = {
    {"openat", {Eacces, Eio}, true, false},
    {"read", {Eio}, true, false},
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
    // Not brk: the kernel's brk never returns an error number (it answers the old break), so an
    // injected one hands the allocator a wild address. Exhausted memory has a test of its own.
};

void PrintTo(const SyscallKind& kind, std::ostream* out) { *out << kind.name; }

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

  // The program's own calls of this kind in a complete run.
  std::vector<std::size_t> Sites() {
    const SyscallKind& kind = GetParam();
    std::vector<std::size_t> sites = StandardTrace().ProgramCalls(kind.name);
    EXPECT_FALSE(sites.empty()) << "a complete run makes no " << kind.name << " call";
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
  for (std::size_t site : Sites()) {
    for (const Errno& error : kind.errors)
      Run(site, std::string("error=") + error.name, ForError(StandardTrace(), site, error.value));
    if (kind.interruptible) Run(site, "error=EINTR", ForError(StandardTrace(), site, EINTR));
    if (kind.shortWrite) Run(site, "retval=1", ForError(StandardTrace(), site, 0, true));
  }
}

TEST_P(EverySyscall, KilledOrInterruptedAtEveryOccurrence) {
  struct Signal {
    int value;
    const char* name;
  };
  if (std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const Signal signals[] = {{SIGKILL, "KILL"}, {SIGINT, "INT"}, {SIGQUIT, "QUIT"}};
  for (std::size_t site : Sites())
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
