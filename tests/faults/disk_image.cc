#include "disk_image.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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
// file is sparse), the command that formats it and the FUSE daemon that serves it, if any.
// Sshfs has no image: its directory is shared by an ssh server of the test's own.
struct Maker {
  const char* type;  // as mount(2) names it
  off_t size;
  std::vector<std::string> command;  // the image's path follows
  const char* daemon = nullptr;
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
      return {"exfat", 16 << 20, {"mkfs.exfat"}, "mount.exfat-fuse"};
    case FileSystem::Fat:
      return {"vfat", 16 << 20, {"mkfs.vfat"}, "fusefat"};
    case FileSystem::Ntfs:
      return {"ntfs", 16 << 20, {"mkntfs", "-F", "-Q", "-q"}, "ntfs-3g"};
    case FileSystem::Sshfs:
      return {"sshfs", 0, {"sshd"}, "sshfs"};
  }
  return {};
}

// The kernel's file systems, and exFAT's daemon, which as root mounts only a block device.
bool NeedsLoop(FileSystem fs) {
  return fs != FileSystem::Fat && fs != FileSystem::Ntfs && fs != FileSystem::Sshfs;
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

// The ssh server's privilege separation directory, which its service makes at boot.
constexpr const char* ServerRoom = "/run/sshd";
constexpr const char* ShareName = "share";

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

// Starts a long-lived program with its standard streams on /dev/null. It is killed when the
// thread that started it ends, so that a test killed at its deadline (a daemon that hangs on
// its own image) leaves no daemon behind; an image made or mounted again by a worker thread
// is let go before that thread ends.
pid_t Start(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    CloseInherited();
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A port on 127.0.0.1 that no one listens on now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

bool Listens(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(port);
  bool listens =
      fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return listens;
}

// Waits up to five seconds for a child to end, then kills it; false when it had to.
bool EndedWithin5s(pid_t pid) {
  int status = 0;
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (Clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Ends a child: politely first, then by force.
void Stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  EndedWithin5s(pid);
  pid = -1;
}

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
    case FileSystem::Fat:
      return "Fat";
    case FileSystem::Ntfs:
      return "Ntfs";
    case FileSystem::Sshfs:
      return "Sshfs";
  }
  return "";
}

void PrintTo(FileSystem fs, std::ostream* out) { *out << NameOf(fs); }

std::string NewName(const Book& book) { return book.name.substr(0, book.name.find('.')) + ".NEW"; }

DiskImage::~DiskImage() {
  if (mounted_ || daemon_ > 0) Unmount();
  Stop(master_);
  Stop(server_);
  if (!loop_.empty()) RunProgram(scratch_, {"losetup", "--detach", loop_});
}

bool DiskImage::ThroughFuse() const { return MakerOf(fs_).daemon != nullptr; }

std::optional<std::string> DiskImage::Make() {
  if (::geteuid() != 0) return "not root: mounting a file system needs root";
  const Maker maker = MakerOf(fs_);
  std::vector<std::string> tools = {maker.command[0]};
  if (maker.daemon != nullptr) tools.push_back(maker.daemon);
  if (fs_ == FileSystem::Sshfs) tools.insert(tools.end(), {"ssh", "ssh-keygen"});
  if (fs_ == FileSystem::Fat) tools.push_back("fsck.fat");
  for (const std::string& tool : tools)
    if (!FindProgram(tool)) return tool + " is missing";
  if (maker.daemon != nullptr && ::access("/dev/fuse", R_OK | W_OK) != 0)
    return "no /dev/fuse: this system cannot mount FUSE file systems";
  if (NeedsLoop(fs_) && ::access("/dev/loop-control", F_OK) != 0)
    return "no /dev/loop-control: this system has no loop devices";
  if (fs_ == FileSystem::Sshfs) {
    if (::mkdir((scratch_ / ShareName).c_str(), 0755) != 0)
      return "cannot make the shared directory: " + std::string(std::strerror(errno));
    if (auto failed = StartServer()) return failed;
    return Mount();
  }
  if (auto failed = Format()) return failed;
  return Mount();
}

std::optional<std::string> DiskImage::Format() const {
  const Maker maker = MakerOf(fs_);
  const std::string image = scratch_ / ImageName;
  scratch_.Write(ImageName, "");
  if (::truncate(image.c_str(), maker.size) != 0)
    return "cannot make the image file: " + std::string(std::strerror(errno));
  std::vector<std::string> argv = maker.command;
  argv[0] = *FindProgram(maker.command[0]);
  argv.push_back(image);
  RunResult made = RunProgram(scratch_, argv);
  if (made.exitCode != 0) return Failed(maker.command[0], made);
  return std::nullopt;
}

std::optional<std::string> DiskImage::Remake() {
  if (NeedsLoop(fs_) || fs_ == FileSystem::Sshfs) return NameOf(fs_) + " is not made anew";
  if (auto failed = Unmount()) return failed;
  if (auto failed = Format()) return failed;
  unclean_ = false;
  return Mount();
}

std::optional<std::string> DiskImage::StartServer() {
  // The server refuses to start as root without the directory its service would have made.
  if (::mkdir(ServerRoom, 0755) != 0 && errno != EEXIST)
    return std::string("cannot make ") + ServerRoom +
           " for the ssh server: " + std::strerror(errno);
  for (const char* key : {"host", "user"}) {
    RunResult made = RunProgram(scratch_, {*FindProgram("ssh-keygen"), "-q", "-t", "ed25519", "-N",
                                           "", "-f", scratch_ / key});
    if (made.exitCode != 0) return Failed("ssh-keygen", made);
  }
  scratch_.Write("authorized", scratch_.Read("user.pub"));
  // Another program may take the port between the look and the server's start: then another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreePort();
    scratch_.Write("sshd_config", "ListenAddress 127.0.0.1:" + std::to_string(port_) +
                                      "\nHostKey " + (scratch_ / "host") + "\nAuthorizedKeysFile " +
                                      (scratch_ / "authorized") +
                                      "\nPermitRootLogin prohibit-password\nStrictModes no"
                                      "\nPasswordAuthentication no\nUsePAM no\nPidFile none"
                                      "\nLogLevel ERROR\nSubsystem sftp internal-sftp\n");
    server_ = Start({*FindProgram("sshd"), "-D", "-e", "-f", scratch_ / "sshd_config"});
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (!Listens(port_)) {
      if (::waitpid(server_, &status, WNOHANG) == server_) {
        server_ = -1;
        break;
      }
      if (Clock::now() > deadline) {
        Stop(master_);
        Stop(server_);
        return "the ssh server did not listen within 10 s";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (server_ > 0) break;
  }
  if (server_ <= 0) return "the ssh server did not start";
  // One connection that every mount of the share goes through: a mount then costs no new
  // handshake. A socket path too long for the system does without.
  const std::string control = scratch_ / "control";
  if (control.size() >= 100) return std::nullopt;
  std::vector<std::string> argv = {
      *FindProgram("ssh"),  "-F", "/dev/null", "-M", "-N", "-S", control, "-p",
      std::to_string(port_)};
  for (const std::string& option : SshOptions()) argv.insert(argv.end(), {"-o", option});
  argv.push_back("127.0.0.1");
  master_ = Start(argv);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (struct stat st; ::stat(control.c_str(), &st) != 0;) {
    int status = 0;
    if (::waitpid(master_, &status, WNOHANG) == master_ || Clock::now() > deadline) {
      Stop(master_);
      return "the ssh connection to the server was not made within 10 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

std::vector<std::string> DiskImage::SshOptions() const {
  return {"IdentityFile=" + (scratch_ / "user"), "StrictHostKeyChecking=no",
          "UserKnownHostsFile=/dev/null", "BatchMode=yes", "LogLevel=ERROR"};
}

std::vector<std::string> DiskImage::DaemonCommand() const {
  const std::string daemon = *FindProgram(MakerOf(fs_).daemon);
  const std::string& at = mountPoint_.path();
  const std::string image = scratch_ / ImageName;
  // Each stays in the foreground, a child of this process, so that it can be waited for and
  // killed.
  switch (fs_) {
    case FileSystem::Exfat:
      return {daemon, "-d", loop_, at};
    case FileSystem::Fat:
      // Without rw+ the daemon mounts only for reading.
      return {daemon, "-f", "-o", "rw+", image, at};
    case FileSystem::Ntfs:
      return {daemon, "-o", "no_detach", image, at};
    case FileSystem::Sshfs: {
      std::string options = "port=" + std::to_string(port_);
      for (const std::string& option : SshOptions()) options += "," + option;
      if (master_ > 0) options += ",ControlMaster=no,ControlPath=" + (scratch_ / "control");
      return {daemon, "-f", "-F", "/dev/null", "-o", options, "127.0.0.1:" + (scratch_ / ShareName),
              at};
    }
    default:
      return {};
  }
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

std::optional<std::string> DiskImage::Mount(bool again) {
  // The image's own loop device, attached at the first mount and detached with the image.
  if (NeedsLoop(fs_) && loop_.empty()) {
    RunResult attached =
        RunProgram(scratch_, {"losetup", "--find", "--show", scratch_ / ImageName});
    if (attached.exitCode != 0) return Failed("losetup", attached);
    loop_ = attached.out.substr(0, attached.out.find('\n'));
  }
  if (!ThroughFuse()) {
    if (::mount(loop_.c_str(), mountPoint_.path().c_str(), MakerOf(fs_).type, 0, nullptr) != 0)
      return "the mount failed: " + std::string(std::strerror(errno));
    mounted_ = true;
    return std::nullopt;
  }
  if (fs_ == FileSystem::Fat && unclean_) {
    // fusefat writes its allocation table only when a file is closed, and loops for good on a
    // file whose clusters that table does not hold: the card is checked first, as a system
    // checks one that was not unmounted.
    RunResult checked =
        RunProgram(scratch_, {*FindProgram("fsck.fat"), "-a", "-w", scratch_ / ImageName});
    if (checked.exitCode != 0 && checked.exitCode != 1) return Failed("fsck.fat", checked);
  }
  unclean_ = false;
  const std::string name = MakerOf(fs_).daemon;
  const dev_t below = DeviceOf(mountPoint_.path());
  daemon_ = Start(DaemonCommand());
  mounted_ = true;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (DeviceOf(mountPoint_.path()) == below) {
    int status = 0;
    if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
      daemon_ = -1;
      Unmount();
      return name + " ended before the file system was mounted (status " + std::to_string(status) +
             ")";
    }
    if (Clock::now() > deadline) {
      const std::string waits = testkit::ReadFile("/proc/" + std::to_string(daemon_) + "/wchan");
      Unmount();
      if (master_ > 0) {
        // The shared connection may hang on what a killed sshfs left of its session: from now
        // on each mount makes its own.
        Stop(master_);
        return Mount();
      }
      // On a loaded machine a daemon now and then waits past the deadline: once more.
      if (!again) return Mount(true);
      return name + " did not mount the file system within 10 s (it waited in " + waits + ")";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

void DiskImage::KillDaemon() {
  if (daemon_ <= 0) return;
  ::kill(daemon_, SIGKILL);
  int status = 0;
  ::waitpid(daemon_, &status, 0);
  daemon_ = -1;
  unclean_ = true;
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
  if (daemon_ > 0 && !EndedWithin5s(daemon_))
    failed = failed.value_or(std::string(MakerOf(fs_).daemon) + " did not end after the unmount");
  daemon_ = -1;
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
