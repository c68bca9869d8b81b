#include "disk_image.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

namespace faults {

using testkit::RunProgram;
using testkit::RunResult;
using testkit::ScratchDir;
using Clock = std::chrono::steady_clock;

namespace {

// The file system's shutdown request (ext4's, xfs's and btrfs's; not in this system's headers).
const unsigned long ShutDownRequest = _IOR('X', 125, std::uint32_t);

constexpr const char* ImageName = "image";

// What makes each file system: its image size (each tool's smallest sensible one; the image
// file is sparse) and the command that formats it.
struct Maker {
  const char* type;  // as mount(2) names it
  off_t size;
  std::vector<std::string> command;  // the image's path follows
};
Maker MakerOf(FileSystem fs) {
  switch (fs) {
    case FileSystem::Ext4:
      return {"ext4", 32 << 20, {"mkfs.ext4", "-q", "-F"}};
    case FileSystem::Xfs:
      return {"xfs", 300 << 20, {"mkfs.xfs", "-q", "-f"}};
    case FileSystem::Btrfs:
      return {"btrfs", 128 << 20, {"mkfs.btrfs", "-q", "-f"}};
    case FileSystem::Exfat:
      return {"exfat", 16 << 20, {"mkfs.exfat"}};
  }
  return {};
}

// The program in PATH or in the system directories, which a root shell need not list.
std::optional<std::string> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    start = end + 1;
  }
  return std::nullopt;
}

constexpr const char* FuseDaemon = "mount.exfat-fuse";

std::string Failed(const std::string& what, const RunResult& run) {
  return what + " failed (exit code " + std::to_string(run.exitCode) + "): " + run.err;
}

dev_t DeviceOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// In a child about to run a long-lived program: a file that another thread of the test had
// open when the child was forked would keep that thread's file system busy for as long as the
// program runs.
void CloseInherited() { ::close_range(3, ~0U, 0); }

}  // namespace

std::string NameOf(FileSystem fs) {
  switch (fs) {
    case FileSystem::Ext4:
      return "Ext4";
    case FileSystem::Xfs:
      return "Xfs";
    case FileSystem::Btrfs:
      return "Btrfs";
    case FileSystem::Exfat:
      return "Exfat";
  }
  return "";
}

void PrintTo(FileSystem fs, std::ostream* out) { *out << NameOf(fs); }

std::string NewName(const Book& book) { return book.name.substr(0, book.name.find('.')) + ".NEW"; }

DiskImage::~DiskImage() {
  if (mounted_ || daemon_ > 0) Unmount();
  if (!loop_.empty()) RunProgram(scratch_, {"losetup", "--detach", loop_});
}

std::optional<std::string> DiskImage::Make() {
  if (::geteuid() != 0) return "not root: mounting a file system image needs root";
  const Maker maker = MakerOf(fs_);
  std::optional<std::string> tool = FindProgram(maker.command[0]);
  if (!tool) return maker.command[0] + " is missing";
  if (fs_ == FileSystem::Exfat) {
    if (!FindProgram(FuseDaemon)) return std::string(FuseDaemon) + " is missing";
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
      return "no /dev/fuse: this system cannot mount FUSE file systems";
  } else if (::access("/dev/loop-control", F_OK) != 0) {
    return "no /dev/loop-control: this system has no loop devices";
  }
  const std::string image = scratch_ / ImageName;
  scratch_.Write(ImageName, "");
  if (::truncate(image.c_str(), maker.size) != 0)
    return "cannot make the image file: " + std::string(std::strerror(errno));
  std::vector<std::string> argv = maker.command;
  argv[0] = *tool;
  argv.push_back(image);
  RunResult made = RunProgram(scratch_, argv);
  if (made.exitCode != 0) return Failed(maker.command[0], made);
  return Mount();
}

void DiskImage::Reset(const Fixture& fixture) const {
  for (const auto& [name, bytes] : mountPoint_.Files())
    if (name != "lost+found") ::unlink((mountPoint_ / name).c_str());
  fixture.Lay(mountPoint_);
  int fd = ::open(mountPoint_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::syncfs(fd);
  ::close(fd);
}

std::optional<std::string> DiskImage::ShutDown(Journal journal) const {
  int fd = ::open(mountPoint_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::uint32_t flag = static_cast<std::uint32_t>(journal);
  int result = fd < 0 ? -1 : ::ioctl(fd, ShutDownRequest, &flag);
  int error = errno;
  if (fd >= 0) ::close(fd);
  if (result != 0) return "the shutdown failed: " + std::string(std::strerror(error));
  return std::nullopt;
}

std::optional<std::string> DiskImage::Remount() {
  if (auto failed = Unmount()) return failed;
  return Mount();
}

Trace DiskImage::TraceRun(const Fixture& fixture) const {
  // The kit traces a run in a scratch directory under TMPDIR: here one on the image, so that
  // the calls counted are those made on this file system.
  const char* tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> saved =
      tmpdir != nullptr ? std::optional<std::string>(tmpdir) : std::nullopt;
  ::setenv("TMPDIR", mountPoint_.path().c_str(), 1);
  Trace trace = TraceCompleteRun(fixture);
  saved ? ::setenv("TMPDIR", saved->c_str(), 1) : ::unsetenv("TMPDIR");
  return trace;
}

std::optional<std::string> DiskImage::Mount() {
  // The image's own loop device, attached at the first mount and detached with the image.
  if (loop_.empty()) {
    RunResult attached =
        RunProgram(scratch_, {"losetup", "--find", "--show", scratch_ / ImageName});
    if (attached.exitCode != 0) return Failed("losetup", attached);
    loop_ = attached.out.substr(0, attached.out.find('\n'));
  }
  if (fs_ != FileSystem::Exfat) {
    if (::mount(loop_.c_str(), mountPoint_.path().c_str(), MakerOf(fs_).type, 0, nullptr) != 0)
      return "the mount failed: " + std::string(std::strerror(errno));
    mounted_ = true;
    return std::nullopt;
  }
  // As root the daemon mounts only a block device. It stays in the foreground (its debug switch), a
  // child of this process, so that it can be waited for and ended.
  const std::string daemon = *FindProgram(FuseDaemon);
  const dev_t below = DeviceOf(mountPoint_.path());
  daemon_ = ::fork();
  if (daemon_ == 0) {
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    CloseInherited();
    ::execl(daemon.c_str(), daemon.c_str(), "-d", loop_.c_str(), mountPoint_.path().c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  mounted_ = true;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (DeviceOf(mountPoint_.path()) == below) {
    int status = 0;
    if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
      daemon_ = -1;
      Unmount();
      return std::string(FuseDaemon) + " ended before the file system was mounted (status " +
             std::to_string(status) + ")";
    }
    if (Clock::now() > deadline) {
      Unmount();
      return std::string(FuseDaemon) + " did not mount the file system within 10 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// A killed program may take a moment to let go of its directory and files; a FUSE daemon
// ends once its file system is unmounted, and is killed if it does not.
std::optional<std::string> DiskImage::Unmount() {
  std::optional<std::string> failed;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (::umount2(mountPoint_.path().c_str(), 0) != 0) {
    if (errno == EINVAL) break;  // nothing mounted there: a FUSE daemon that ended let go of it
    if (errno != EBUSY || Clock::now() > deadline) {
      failed = "the unmount failed: " + std::string(std::strerror(errno));
      ::umount2(mountPoint_.path().c_str(), MNT_DETACH);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  mounted_ = false;
  if (daemon_ > 0) {
    int status = 0;
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (::waitpid(daemon_, &status, WNOHANG) != daemon_) {
      if (Clock::now() > end) {
        ::kill(daemon_, SIGKILL);
        ::waitpid(daemon_, &status, 0);
        failed = failed.value_or(std::string(FuseDaemon) + " did not end after the unmount");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    daemon_ = -1;
  }
  return failed;
}

std::vector<std::size_t> Cuts(const Trace& trace, int step, Thinned thinned) {
  static const std::set<std::string> memory = {"mmap",    "munmap",   "mremap",
                                               "madvise", "mprotect", "brk"};
  std::vector<std::size_t> cuts;
  int counted = 0;
  for (std::size_t i = trace.programStart; i < trace.calls.size(); ++i) {
    const Call& call = trace.calls[i];
    if (!call.ours || call.name == "exit_group" || memory.count(call.name)) continue;
    const bool thin = thinned == Thinned::AllCalls || call.name == "read" || call.writesBook;
    if (!thin || counted++ % step == 0) cuts.push_back(i);
  }
  return cuts;
}

std::string Describe(const Trace& trace, std::size_t i) {
  const Call& call = trace.calls[i];
  return "call " + std::to_string(i) + " (" + call.name + " " + call.args.substr(0, 40) + ")";
}

RunResult KilledAt(const ScratchDir& dir, const Trace& trace, std::size_t i) {
  const std::string& name = trace.calls[i].name;
  testkit::RunOptions options;
  const std::string set = tracekit::StraceSet(name);
  options.wrapper = {
      "strace", "-f",
      "-o",     "/dev/null",
      "-e",     "trace=" + set,
      "-e",     "inject=" + set + ":signal=SIGKILL:when=" + std::to_string(trace.Occurrence(i))};
  return testkit::RunBksort(dir, options);
}

std::vector<std::string> LinesOf(const std::string& bytes) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line != "\x1A") lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> LinesMissing(const std::vector<std::string>& lines, const Entries& files) {
  std::set<std::string> held;
  for (const auto& [name, bytes] : files)
    for (const std::string& line : LinesOf(bytes)) held.insert(line);
  std::vector<std::string> missing;
  for (const std::string& line : lines)
    if (!held.contains(line)) missing.push_back(testkit::Visible(line.substr(0, 60)));
  return missing;
}

}  // namespace faults
