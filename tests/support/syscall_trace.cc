// Test support, built only with the tests: strace runs of a program and the reading of their
// output (see syscall_trace.h).
#include "syscall_trace.h"

#include <cstdlib>
#include <regex>
#include <sstream>

namespace tracekit {

// Builds strace command lines and turns strace's text output into Call records that can be
// searched. One table of kinds serves both directions: StraceSet expands a kind into system call
// names for the command line, and KindOf folds a name in the output back into its kind. Trace runs
// a program and parses its rows in order. NthOnFile and FirstWith turn such a list into a call
// number, which Inject or FailCall can use to hit the same call in a later run.
std::string ProbePath() { return TEXTFILES_PROBE_PATH; }

namespace {

// Each kind with the names of its system calls.
struct Kind {
  const char* name;
  std::vector<std::string> syscalls;
};
const Kind kinds[] = {
    {"stat",
     {"newfstatat", "statx", "fstatat64", "fstat64", "stat64", "lstat64", "fstat", "stat",
      "lstat"}},
    {"fcntl", {"fcntl", "fcntl64"}},
    {"lseek", {"lseek", "_llseek", "llseek"}},
    {"unlink", {"unlink", "unlinkat"}},
    {"link", {"link", "linkat"}},
    {"readlink", {"readlink", "readlinkat"}},
    {"fchown", {"fchown", "fchown32"}},
    {"geteuid", {"geteuid", "geteuid32"}},
    {"mmap", {"mmap", "mmap2"}},
    {"statfs", {"statfs", "statfs64"}},
};

}  // namespace

std::string KindOf(const std::string& syscall) {
  for (const Kind& kind : kinds)
    for (const std::string& name : kind.syscalls)
      if (name == syscall) return kind.name;
  return syscall;
}

// "unlink,read" becomes "?unlink,?unlinkat,read": a kind in the table expands to its names, and
// any other name passes through without the "?".
std::string StraceSet(const std::string& kindList) {
  std::string set;
  std::istringstream list(kindList);
  for (std::string kind; std::getline(list, kind, ',');) {
    const Kind* found = nullptr;
    for (const Kind& k : kinds)
      if (kind == k.name) found = &k;
    // A name this architecture lacks is left out by strace rather than refused ("?").
    for (const std::string& name : found ? found->syscalls : std::vector<std::string>{kind})
      set += std::string(set.empty() ? "" : ",") + (found ? "?" : "") + name;
  }
  return set;
}

int Call::Fd() const {
  char* end;
  long fd = std::strtol(args.c_str(), &end, 10);
  // The number must be the whole first argument: "3, ..." gives 3, while "AT_FDCWD, ..." has no
  // digits and "0x7f00, ..." stops at the x, so both give -1.
  return end != args.c_str() && (*end == ',' || *end == '\0') ? static_cast<int>(fd) : -1;
}

bool ParseCall(const std::string& row, Call& call) {
  // Possibly followed by an error name and its text.
  static const std::regex line(R"(^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+))");
  std::smatch m;
  // A row without a numeric result, such as a signal or exit notice, does not match, and `call`
  // keeps its old value.
  if (!std::regex_search(row, m, line)) return false;
  call = Call{KindOf(m[1]), m[1], m[2], std::stol(m[3])};
  return true;
}

std::string QuotedName(const std::string& args) {
  std::size_t open = args.find('"');
  // Without a closing quote, substr clamps the length and the rest of the arguments is returned.
  return open == std::string::npos ? ""
                                   : args.substr(open + 1, args.find('"', open + 1) - open - 1);
}

Traced Trace(const testkit::ScratchDir& dir, const std::vector<std::string>& argv,
             const std::string& syscalls, const testkit::RunOptions& options) {
  testkit::ScratchDir traceDir;  // apart, so that the trace is not among the run's files
  std::string traceFile = traceDir / "trace";
  std::vector<std::string> full = {"strace",  "-f", "-o",
                                   traceFile, "-e", "trace=" + StraceSet(syscalls)};
  full.insert(full.end(), argv.begin(), argv.end());
  Traced traced;
  traced.run = testkit::RunProgram(dir, full, options);
  // Read throws when strace left no trace file, so a run that was never traced does not pass for
  // one without calls.
  std::istringstream text(traceDir.Read("trace"));
  Call call;
  for (std::string row; std::getline(text, row);)
    if (ParseCall(row, call)) traced.calls.push_back(call);
  return traced;
}

namespace {

// Index in `calls` of the first open of `name`, or calls.size().
std::size_t OpenOf(const std::vector<Call>& calls, const std::string& name) {
  // With the quotes included, "a" does not match an open of "dir/a" or "ab".
  std::string quoted = "\"" + name + "\"";
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].name == "openat" && calls[i].args.find(quoted) != std::string::npos) return i;
  return calls.size();
}

}  // namespace

std::vector<Call> OnFile(const std::vector<Call>& calls, const std::string& name) {
  std::vector<Call> on;
  std::size_t open = OpenOf(calls, name);
  if (open == calls.size()) return on;
  int fd = static_cast<int>(calls[open].result);
  on.push_back(calls[open]);
  for (std::size_t i = open + 1; i < calls.size(); ++i) {
    if (calls[i].Fd() != fd) continue;
    on.push_back(calls[i]);
    // The kernel may give the same number to a later open, whose calls belong to another file.
    if (calls[i].name == "close") break;
  }
  return on;
}

int NthOnFile(const std::vector<Call>& calls, const std::string& syscall, const std::string& name,
              int k) {
  std::size_t open = OpenOf(calls, name);
  if (open == calls.size()) return 0;
  int number = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].name != syscall) continue;
    ++number;
    // Calls before the open raise `number` but not the match count, and k drops only on a match.
    // With read(3), the open returning 4, read(4), read(3), read(4), k = 2 gives 4.
    if (i > open && calls[i].Fd() == calls[open].result && --k == 0) return number;
  }
  return 0;
}

int FirstWith(const std::vector<Call>& calls, const std::string& syscall, const std::string& text) {
  int number = 0;
  for (const Call& call : calls) {
    if (call.name != syscall) continue;
    ++number;
    if (call.args.find(text) != std::string::npos) return number;
  }
  return 0;
}

std::vector<std::string> Inject(const std::string& syscall, const std::string& injection, int n) {
  // Tracing and injection share one set, so Inject("read", "error=EIO", 2) yields "trace=read" and
  // "inject=read:error=EIO:when=2".
  const std::string set = StraceSet(syscall);
  return {"strace", "-f",
          "-o",     "/dev/null",
          "-e",     "trace=" + set,
          "-e",     "inject=" + set + ":" + injection + ":when=" + std::to_string(n)};
}

std::vector<std::string> FailCall(const std::string& syscall, const std::string& error, int n) {
  return Inject(syscall, "error=" + error, n);
}

}  // namespace tracekit
