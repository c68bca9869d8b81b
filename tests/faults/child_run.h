// bksort started in the background with its output going to files: plainly, or under strace
// and stopped by a SIGSTOP that strace delivers as a chosen call returns, held until released,
// so that whatever is done meanwhile meets the run at exactly that step, however long it takes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "testkit.h"

namespace faults {

class Child {
 public:
  // With a gate, the child waits until the gate's writing end is closed, so that several
  // children can be let go at the same moment. With a user, it runs as that user.
  Child(const testkit::ScratchDir& dir, const std::vector<std::string>& argv, const int* gate = nullptr,
        const std::optional<testkit::User>& user = std::nullopt);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  bool Running() const;
  testkit::RunResult Finish();

 private:
  testkit::ScratchDir io_;
  pid_t pid_ = -1;
  mutable int status_ = 0;
  mutable bool done_ = false;
};

// Calls to hold the run at: those of `syscall` that strace's when= expression `when` names.
struct Hold {
  std::string syscall;
  std::string when;
};

class HeldRun {
 public:
  HeldRun(const testkit::ScratchDir& dir, const std::string& syscall, int when, const std::optional<testkit::User>& user);
  HeldRun(const testkit::ScratchDir& dir, const std::vector<Hold>& holds, const std::optional<testkit::User>& user);
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;
  ~HeldRun();

  // Waits until the run is held at its next hold; false when it ended first.
  bool WaitHeld();
  // The call the run is held after, as strace shows it.
  const std::string& HeldAfter() const { return heldAfter_; }
  void Release();
  testkit::RunResult Finish();

 private:
  testkit::ScratchDir traceDir_;
  Child child_;
  pid_t held_ = 0;
  int stops_ = 0;  // holds met so far
  std::string heldAfter_;
};

}  // namespace faults
