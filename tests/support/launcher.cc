#include "launcher.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

namespace testkit {

std::optional<User> UnprivilegedUser() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == 0) return std::nullopt;
  return User{nobody->pw_uid, nobody->pw_gid};
}

namespace {

bool BecomeUser(const User& user) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0;
}

// Whether the user may run the program at `path`: a checkout in a directory that others cannot
// enter (as mktemp -d makes, or /root) keeps its programs from every other user.
bool CanRun(const std::string& path, const User& user) {
  pid_t pid = ::fork();
  if (pid < 0) return true;  // nothing known: the run itself will tell
  if (pid == 0) ::_exit(BecomeUser(user) && ::access(path.c_str(), X_OK) == 0 ? 0 : 1);
  int status;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The programs as other users run them, by user and path, and the directories of the copies
// among them, removed when the test program that made them ends.
struct Copies {
  pid_t owner = ::getpid();
  std::map<std::string, std::string> byPath;
  std::vector<std::string> directories;
  ~Copies() {
    if (::getpid() != owner) return;
    for (const std::string& dir : directories) RemoveTree(dir);
  }
};
Copies& TheCopies() {
  static Copies copies;
  return copies;
}

// A copy of the program in a fresh directory under /tmp that everyone may enter; the path
// itself when the copy cannot be made.
std::string CopyForEveryone(const std::string& path) {
  char dir[] = "/tmp/bksort-program-XXXXXX";
  if (::mkdtemp(dir) == nullptr || ::chmod(dir, 0755) != 0) return path;
  TheCopies().directories.push_back(dir);
  std::string copy = std::string(dir) + "/" + path.substr(path.rfind('/') + 1);
  std::optional<std::string> bytes = ReadWholeFile(path);
  if (!bytes || !WriteFile(copy, *bytes, 0755)) return path;
  return copy;
}

// Whether the process is stopped, as a held tracee is.
bool IsStopped(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) != 0) continue;
    std::size_t state = line.find_first_not_of(" \t", 6);
    return state != std::string::npos && (line[state] == 'T' || line[state] == 't');
  }
  return false;
}

using Clock = std::chrono::steady_clock;

}  // namespace

std::string RunnableBy(const std::string& path, const User& user) {
  if (path.find('/') == std::string::npos) return path;  // found on PATH
  auto [at, added] = TheCopies().byPath.try_emplace(std::to_string(user.uid) + ":" + path);
  if (added) at->second = CanRun(path, user) ? path : CopyForEveryone(path);
  return at->second;
}

Gate::Gate() {
  if (::pipe2(ends_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

Gate::~Gate() { Open(); }

void Gate::Open() {
  for (int& end : ends_) {
    if (end >= 0) ::close(end);
    end = -1;
  }
}

std::vector<std::string> Emulated(std::vector<std::string> argv) {
#ifdef BKSORT_EMULATOR
  if (!argv.empty() && argv[0].starts_with("/") && !argv[0].starts_with("/usr/") &&
      !argv[0].starts_with("/bin/"))
    argv.insert(argv.begin(), BKSORT_EMULATOR);
#endif
  return argv;
}

Launch::Launch(const std::string& directory, std::vector<std::string> argv,
               const RunOptions& options)
    : timeoutSeconds_(options.timeoutSeconds), started_(Clock::now()) {
  if (options.user && !argv.empty()) argv[0] = RunnableBy(argv[0], *options.user);
  argv = Emulated(std::move(argv));
  std::vector<std::string> run;
  std::vector<Hold> holds = options.moreHolds;
  if (options.hold) holds.insert(holds.begin(), *options.hold);
  if (!holds.empty()) {
    // strace writes its log as the run's user: the log is that user's, in a directory it may enter.
    io_.emplace("bksort-hold");
    const std::string log = *io_ / "hold";
    if (!WriteFile(log, "") ||
        (options.user && (::chown(log.c_str(), options.user->uid, options.user->gid) != 0 ||
                          ::chmod(io_->path().c_str(), 0711) != 0)))
      throw std::runtime_error("cannot make the hold's log " + log);
    std::string traced;
    for (const Hold& h : holds) traced += (traced.empty() ? "" : ",") + h.call;
    run.insert(run.end(), {"strace", "-f", "-o", log, "-e", "trace=" + traced});
    for (const Hold& h : holds)
      run.insert(run.end(), {"-e", "inject=" + h.call + ":signal=STOP:when=" +
                                       (h.steps.empty() ? std::to_string(h.when) : h.steps)});
  }
  run.insert(run.end(), argv.begin(), argv.end());
  if (run.empty()) throw std::runtime_error("nothing to run");
  std::vector<char*> args;
  for (std::string& a : run) args.push_back(a.data());
  args.push_back(nullptr);
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);  // the tracer and the program end together
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) ::_exit(127);
    if (options.user && !BecomeUser(*options.user)) ::_exit(126);
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    ::dup2(null, 0);
    if (options.closeStdout) {
      ::close(1);
    } else {
      ::dup2(outPipe[1], 1);
    }
    ::dup2(errPipe[1], 2);
    if (options.fileSizeLimit) {
      rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.addressSpaceLimit) {
      rlimit limit{*options.addressSpaceLimit, *options.addressSpaceLimit};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    // A run must not inherit an ignored or blocked SIGINT from the test runner.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGQUIT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.gate != nullptr) {
      ::close(options.gate->openEnd());
      char c;
      while (::read(options.gate->waitEnd(), &c, 1) > 0) {
      }
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  streams_[0] = outPipe[0];
  streams_[1] = errPipe[0];
  // A run in the background may write this much before anything reads it.
  for (int fd : streams_) ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  ::setpgid(pid_, pid_);  // also here, so that a kill right after the fork reaches the group
#ifdef SYS_pidfd_open
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
#endif
}

Launch::~Launch() {
  Kill();
  for (int fd : {pidfd_, streams_[0], streams_[1]})
    if (fd >= 0) ::close(fd);
}

bool Launch::Drain(int milliseconds) {
  pollfd fds[3];
  std::string* sinks[3] = {&out_, &err_, nullptr};
  int which[3];
  nfds_t n = 0;
  for (int i = 0; i < 2; ++i)
    if (streams_[i] >= 0) {
      which[n] = i;
      fds[n++] = {streams_[i], POLLIN, 0};
    }
  const bool streamsOpen = n > 0;
  if (pidfd_ >= 0 && !done_) {
    which[n] = 2;
    fds[n++] = {pidfd_, POLLIN, 0};
  }
  if (n == 0) {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
  }
  if (::poll(fds, n, milliseconds) <= 0) return streamsOpen;
  for (nfds_t k = 0; k < n; ++k) {
    if (which[k] == 2 || fds[k].revents == 0) continue;
    char buffer[65536];
    ssize_t got = ::read(fds[k].fd, buffer, sizeof buffer);
    if (got > 0) {
      sinks[which[k]]->append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(fds[k].fd);
      streams_[which[k]] = -1;
    }
  }
  return streams_[0] >= 0 || streams_[1] >= 0;
}

bool Launch::Reap(bool block) {
  if (done_) return true;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  done_ = got == pid_ || got < 0;
  return done_;
}

bool Launch::Running() {
  Drain(0);
  return !Reap(false);
}

std::string Launch::HoldLog() const { return io_ ? ReadFile(*io_ / "hold") : ""; }

bool Launch::WaitHeld() {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    // strace logs the stop, after the call, as "PID --- stopped by SIGSTOP ---".
    std::istringstream lines(HoldLog());
    int stops = 0;
    std::string call;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("--- stopped by SIGSTOP ---") == std::string::npos) {
        if (line.find(" --- ") == std::string::npos) call = line;
        continue;
      }
      if (++stops <= stops_) continue;
      pid_t pid = static_cast<pid_t>(std::atoi(line.c_str()));
      if (pid > 0 && IsStopped(pid)) {
        held_ = pid;
        ++stops_;
        heldAfter_ = call;
        return true;
      }
      break;
    }
    if (Reap(false)) return false;
    Drain(0);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  return false;
}

void Launch::Release() {
  if (held_ <= 0) return;
  ::kill(held_, SIGCONT);
  held_ = 0;
  started_ = Clock::now();
}

bool Launch::WaitForOutput(const std::string& text) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (out_.find(text) == std::string::npos) {
    if (Clock::now() >= deadline || (!Drain(10) && out_.find(text) == std::string::npos))
      return false;
  }
  return true;
}

void Launch::Send(int signal) {
  if (!done_ && pid_ > 0) ::kill(pid_, signal);
}

void Launch::Kill() {
  if (done_ || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  Reap(true);
  held_ = 0;
}

RunResult Launch::Finish() {
  Release();
  const auto deadline = started_ + std::chrono::seconds(timeoutSeconds_);
  // Until the streams are closed and the process has ended; killed at the deadline, whatever
  // of its group still holds the streams ends with it.
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 && !killed_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      killed_ = true;
    }
    const bool open = Drain(static_cast<int>(std::clamp<long long>(left, 1, 1000)));
    if (Reap(false) && !open) break;
  }
  RunResult result;
  result.out = std::move(out_);
  result.err = std::move(err_);
  if (WIFEXITED(status_)) {
    result.exitCode = WEXITSTATUS(status_);
  } else if (WIFSIGNALED(status_)) {
    result.signal = WTERMSIG(status_);
  }
  return result;
}

RunResult RunProgram(const std::string& directory, const std::vector<std::string>& argv,
                     const RunOptions& options) {
  return Launch(directory, argv, options).Finish();
}

RunResult RunProgram(const ScratchDir& dir, const std::vector<std::string>& argv,
                     const RunOptions& options) {
  return Launch(dir, argv, options).Finish();
}

}  // namespace testkit
