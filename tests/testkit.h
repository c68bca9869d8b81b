// Runs the real bksort as a child process in a scratch directory and captures everything it
// leaves behind: standard output, standard error, exit status and the files.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

// A build with AddressSanitizer, whose shadow memory alone exceeds any useful address-space limit.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool AddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool AddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool AddressSanitizer = false;
#endif

// A fresh directory under the system's temporary directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes, int mode = 0644) const;
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;
  // Every entry of the directory with its bytes (links and special files as "<link>" etc.).
  std::map<std::string, std::string> Files() const;

 private:
  std::string path_;
};

// A user other than root for a run: its user and group ids.
struct User {
  uid_t uid;
  gid_t gid;
};
// When the tests run as root, a user without privileges that a run may take (nobody);
// nothing otherwise, or when the system has no such user.
std::optional<User> UnprivilegedUser();

struct RunOptions {
  std::vector<std::string> args;
  std::vector<std::string> wrapper;  // e.g. {"strace", "-o", "/dev/null", ...}
  bool closeStdout = false;
  std::optional<rlim_t> fileSizeLimit;
  std::optional<rlim_t> addressSpaceLimit;
  int timeoutSeconds = 60;
  // The run gives up root for this user, with the program where it can reach it; exit code 126
  // if it cannot.
  std::optional<User> user;
};

struct RunResult {
  std::string out;
  std::string err;
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
};

// The path of the built program, passed in by the build; when the tests run as root and the
// unprivileged user cannot reach it, the path of a copy that user can run.
std::string BksortPath();
// The program at `path` where the user can run it: the path itself, or a copy in a fresh
// directory under /tmp that everyone may enter, removed when the test program ends. RunProgram
// runs its program through it for a run as another user.
std::string RunnableBy(const std::string& path, const User& user);
RunResult RunBksort(const ScratchDir& dir, const RunOptions& options = {});
RunResult RunBksort(const ScratchDir& dir, std::vector<std::string> args);
// In a child just forked: SIGINT and SIGQUIT as by default and no signal blocked, whatever
// the test runner left, then argv; exit code 127 when it cannot be run.
[[noreturn]] void ExecInChild(const std::vector<std::string>& argv);
// Runs any program in `dir`.
RunResult RunProgram(const ScratchDir& dir, const std::vector<std::string>& argv,
                     const RunOptions& options = {});

// Bytes of the complete 24-line transcript of a successful run, console start included.
std::string FullTranscript();
// The console start, the empty line and the title.
std::string TitleLines();

// The bytes of a file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

// Shows bytes legibly in failure messages: separators as '|', CR as \r and so on.
std::string Visible(const std::string& bytes);

}  // namespace testkit
