// The launcher as the suites use it: a hold at a call and its release, a gate that lets runs go
// at once, a deadline, another user, and output that waits in the pipes of a run in the
// background.
#include "launcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using testkit::Launch;
using testkit::RunOptions;
using testkit::RunResult;
using testkit::ScratchDir;

TEST(Launcher, HoldsAfterTheCallUntilReleased) {
  ScratchDir dir;
  RunOptions options;
  // The shell starts mkdir as a child, and that child's first mkdir call trips the hold once the
  // call has returned: "a" exists, while the shell still waits for the child and cannot create
  // "b".
  options.hold = testkit::Hold{"mkdir", 1};
  Launch run(dir, {"sh", "-c", "mkdir a && : >b && echo made"}, options);
  ASSERT_TRUE(run.WaitHeld()) << run.HoldLog();
  EXPECT_GT(run.Held(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(run.Running());
  EXPECT_TRUE(dir.Exists("a"));
  EXPECT_FALSE(dir.Exists("b"));
  // Finish lets the held process go on by itself, so no Release is needed first.
  RunResult r = run.Finish();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "made\n");
  EXPECT_TRUE(dir.Exists("b"));
}

TEST(Launcher, AGateLetsItsRunsGoTogether) {
  ScratchDir dir;
  testkit::Gate gate;
  RunOptions options;
  options.gate = &gate;
  // Each child blocks on the gate's pipe before it executes the shell, so no log can appear until
  // the gate opens.
  Launch a(dir, {"sh", "-c", "echo a >>log"}, options),
      b(dir, {"sh", "-c", "echo b >>log"}, options);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(a.Running() && b.Running());
  EXPECT_FALSE(dir.Exists("log"));
  gate.Open();
  EXPECT_EQ(a.Finish().exitCode, 0);
  EXPECT_EQ(b.Finish().exitCode, 0);
  // "a\n" and "b\n" make 4 bytes in either order; appending keeps one run from overwriting the
  // other.
  EXPECT_EQ(dir.Read("log").size(), 4u);
}

TEST(Launcher, KillsTheWholeGroupAtTheDeadline) {
  ScratchDir dir;
  RunOptions options;
  options.timeoutSeconds = 1;
  const auto started = std::chrono::steady_clock::now();
  // The shell's child holds the output pipe open too: it must end with the shell.
  RunResult r = testkit::RunProgram(dir, {"sh", "-c", "sleep 30; true"}, options);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exitCode, -1);
  // Finish also waits for the streams to close, so a surviving sleep would hold it for about 30
  // seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(Launcher, KeepsWhatABackgroundRunWritesUntilFinished) {
  ScratchDir dir;
  // Both sizes exceed Linux's usual 65536-byte pipe but fit in the 1048576 bytes the launcher
  // requests, so the run need not block before Finish reads.
  Launch run(dir, {"sh", "-c", "head -c 300000 /dev/zero; head -c 70000 /dev/zero >&2"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RunResult r = run.Finish();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 70000u);
}

TEST(Launcher, RunsAsAnotherUserAndHoldsThere) {
  std::optional<testkit::User> nobody = testkit::UnprivilegedUser();
  if (!nobody) GTEST_SKIP() << "needs root and the user nobody";
  ScratchDir dir;
  // mkdtemp creates the directory with mode 0700, which would keep the other user from entering it
  // or making "a".
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  RunOptions options;
  options.user = nobody;
  options.hold = testkit::Hold{"mkdir", 1};
  Launch run(dir, {"sh", "-c", "mkdir a && id -u"}, options);
  ASSERT_TRUE(run.WaitHeld()) << run.HoldLog();
  RunResult r = run.Finish();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(nobody->uid) + "\n");
}

TEST(Launcher, ScratchReadsABookNoOneMayRead) {
  ScratchDir dir;
  dir.Write("ADDR.DB", "a\r\n", 0);
  EXPECT_EQ(dir.Read("ADDR.DB"), "a\r\n");
  EXPECT_EQ(dir.Files().at("ADDR.DB"), "a\r\n");
  struct stat st;
  ASSERT_EQ(::stat((dir / "ADDR.DB").c_str(), &st), 0);
  // Where the owner's plain open fails, each read adds the owner's read bit briefly; the mode must
  // be 0 again afterwards.
  EXPECT_EQ(st.st_mode & 07777, 0u);
}

}  // namespace
