#include "testkit.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testkit {

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/bksort-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

ScratchDir::~ScratchDir() {
  std::string command = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
  int ignored = std::system(command.c_str());
  (void)ignored;
}

void ScratchDir::Write(const std::string& name, const std::string& bytes, int mode) const {
  std::string full = *this / name;
  ::unlink(full.c_str());
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + full);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("cannot write " + full);
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string ScratchDir::Read(const std::string& name) const {
  std::ifstream in(*this / name, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + (*this / name));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool ScratchDir::Exists(const std::string& name) const {
  struct stat st;
  return ::lstat((*this / name).c_str(), &st) == 0;
}

std::map<std::string, std::string> ScratchDir::Files() const {
  std::map<std::string, std::string> files;
  DIR* dir = ::opendir(path_.c_str());
  if (dir == nullptr) return files;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    ::lstat((*this / name).c_str(), &st);
    if (S_ISREG(st.st_mode)) {
      files[name] = Read(name);
    } else if (S_ISLNK(st.st_mode)) {
      files[name] = "<link>";
    } else if (S_ISDIR(st.st_mode)) {
      files[name] = "<dir>";
    } else {
      files[name] = "<special>";
    }
  }
  ::closedir(dir);
  return files;
}

std::optional<User> UnprivilegedUser() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == 0) return std::nullopt;
  return User{nobody->pw_uid, nobody->pw_gid};
}

namespace {

// Whether the user may run the program at `path`: a checkout in a directory that others cannot
// enter (as mktemp -d makes, or /root) keeps its programs from every other user.
bool CanRun(const std::string& path, const User& user) {
  pid_t pid = ::fork();
  if (pid < 0) return true;  // nothing known: the run itself will tell
  if (pid == 0) {
    bool can = ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0 &&
               ::access(path.c_str(), X_OK) == 0;
    ::_exit(can ? 0 : 1);
  }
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
    for (const std::string& dir : directories) {
      std::string command = "rm -rf '" + dir + "'";
      int ignored = std::system(command.c_str());
      (void)ignored;
    }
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
  std::ifstream in(path, std::ios::binary);
  std::ofstream out(copy, std::ios::binary);
  out << in.rdbuf();
  out.close();
  if (!in || !out || ::chmod(copy.c_str(), 0755) != 0) return path;
  return copy;
}

}  // namespace

std::string RunnableBy(const std::string& path, const User& user) {
  if (path.find('/') == std::string::npos) return path;  // found on PATH
  auto [at, added] = TheCopies().byPath.try_emplace(std::to_string(user.uid) + ":" + path);
  if (added) at->second = CanRun(path, user) ? path : CopyForEveryone(path);
  return at->second;
}

namespace {

// Settled as the test program starts, so that a child forked to run the program finds it
// settled too: a copy made in a child that goes on to run the program would never be removed.
const std::string bksortPath = [] {
  std::optional<User> user = UnprivilegedUser();
  return user ? RunnableBy(BKSORT_PATH, *user) : std::string(BKSORT_PATH);
}();

}  // namespace

std::string BksortPath() { return bksortPath; }

RunResult RunProgram(const ScratchDir& dir, const std::vector<std::string>& argv,
                     const RunOptions& options) {
  std::vector<std::string> run = argv;
  if (options.user && !run.empty()) run[0] = RunnableBy(run[0], *options.user);
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (options.user && (::setgroups(0, nullptr) != 0 || ::setgid(options.user->gid) != 0 ||
                         ::setuid(options.user->uid) != 0))
      ::_exit(126);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    int null = ::open("/dev/null", O_RDONLY);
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
    ExecInChild(run);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  RunResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  bool killed = false;
  while (open > 0) {
    int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (wait <= 0) {
      if (!killed) ::kill(pid, SIGKILL);
      killed = true;
      wait = 1000;
    }
    int ready = ::poll(fds, 2, wait);
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

void ExecInChild(const std::vector<std::string>& argv) {
  // A test run must not inherit an ignored or blocked SIGINT from the test runner.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGQUIT, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

RunResult RunBksort(const ScratchDir& dir, const RunOptions& options) {
  std::vector<std::string> argv = options.wrapper;
  argv.push_back(BksortPath());
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  return RunProgram(dir, argv, options);
}

RunResult RunBksort(const ScratchDir& dir, std::vector<std::string> args) {
  RunOptions options;
  options.args = std::move(args);
  return RunBksort(dir, options);
}

std::string TitleLines() { return " \b\r\nVellum Addressbook Sorter\r\n"; }

std::string FullTranscript() {
  const std::string book =
      "\r\nfile opened\r\nreading...\r\naddressbook closed\r\n\r\n"
      "sorting...\r\ndone\r\n\r\n"
      "addressbook created\r\nwriting...\r\naddressbook closed\r\n";
  return TitleLines() + book + book;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Visible(const std::string& bytes) {
  std::string shown;
  for (unsigned char c : bytes) {
    if (c == 0xDE) {
      shown += '|';
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n\n";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      shown += hex;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

}  // namespace testkit
