#include "os.h"

#include <fcntl.h>
#include <link.h>
#include <linux/openat2.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace os {

static_assert(Busy == EWOULDBLOCK && AccessDenied == EACCES && Exists == EEXIST &&
              IsDirectory == EISDIR && NotRegularFile == EINVAL && NameTooLong == ENAMETOOLONG &&
              TooManyLinks == ELOOP && Stale == ESTALE && OutOfMemory == ENOMEM);

namespace {

ErrorCode LastError() { return static_cast<ErrorCode>(errno); }

// What the calls have shown the file system cannot do.
static_assert(static_cast<std::size_t>(Ability::RemoveOpenFiles) + 1 == AbilityCount);
bool lacks[AbilityCount] = {};

void Learn(Ability ability) { lacks[static_cast<std::size_t>(ability)] = true; }

// The codes by which a file system says it has no such call at all.
bool NoSuchCall(int code) { return code == ENOSYS || code == EOPNOTSUPP; }

// A signal of our own never returns into the interrupted call, so EINTR here only comes from
// a stop and continue or a handler of someone else's: the call is simply repeated.
template <typename Call>
auto Retry(Call call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

std::uintptr_t loadBias = 0;

int RecordMainProgram(dl_phdr_info* info, std::size_t, void*) {
  loadBias = info->dlpi_addr;
  return 1;  // the first entry is the program itself
}

void (*breakHandler)() = nullptr;

void OnBreakSignal(int) {
  if (breakHandler != nullptr) breakHandler();
}

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::SymbolicLink;
  return FileKind::Other;
}

FileStatus StatusFrom(const struct stat& st) {
  FileStatus status;
  status.identity =
      FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  status.permissions =
      Permissions{static_cast<std::uint32_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
  status.kind = KindOf(st.st_mode);
  status.size = st.st_size;
  status.names = static_cast<std::uint32_t>(st.st_nlink);
  status.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  status.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return status;
}

// A file opened on a standard handle that was closed would take in the console's output, so
// every file gets a handle above them. Closes `fd` when it cannot.
int AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int code = errno;
  ::close(fd);
  errno = code;
  return moved;
}

// FUSE file systems whose daemon answers a flush without writing anything to its medium (fusefat
// writes its allocation table when a file is closed, and never flushes its image or device). The
// kernel cannot tell them from others: only their mount's type names them.
constexpr const char* FlushlessTypes[] = {"fuse.fusefat"};

// The type of the mount whose device is `device`, as /proc/self/mountinfo names it ("ext4",
// "fuse.sshfs"), with a zero after it; false when it cannot be told.
bool MountType(dev_t device, char* type, std::size_t capacity) {
  int fd =
      AboveStandard(Retry([] { return ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC); }));
  if (fd < 0) return false;
  char wanted[32];
  ::snprintf(wanted, sizeof wanted, " %u:%u ", major(device), minor(device));
  static char line[4096];  // a longer line is passed over
  std::size_t used = 0;
  bool found = false, overlong = false;
  char chunk[4096];
  for (ssize_t n; !found && (n = Retry([&] { return ::read(fd, chunk, sizeof chunk); })) > 0;) {
    for (ssize_t i = 0; i < n && !found; ++i) {
      if (chunk[i] != '\n') {
        if (used + 1 < sizeof line)
          line[used++] = chunk[i];
        else
          overlong = true;
        continue;
      }
      line[used] = '\0';
      // "36 35 98:0 /root /mnt options optional fields - type source options"
      const char* at = std::strstr(line, wanted);
      const char* dash = std::strstr(line, " - ");
      if (!overlong && at != nullptr && dash != nullptr && at < dash) {
        const char* start = dash + 3;
        std::size_t length = std::strcspn(start, " ");
        if (length < capacity) {
          std::memcpy(type, start, length);
          type[length] = '\0';
          found = true;
        }
      }
      used = 0;
      overlong = false;
    }
  }
  ::close(fd);
  return found;
}

// Whether the mount of `device` is one whose flush reaches nothing.
bool FlushReachesNothing(dev_t device) {
  char type[64];
  if (!MountType(device, type, sizeof type)) return false;
  for (const char* flushless : FlushlessTypes)
    if (std::strcmp(type, flushless) == 0) return true;
  return false;
}

}  // namespace

bool Cannot(Ability ability) {
  // FUSE keeps a removed file that is still open as a hidden file of its own, and some FUSE
  // file systems answer a flush without making anything durable; what the current directory's
  // file system is, is asked once, when it first matters.
  static bool asked = false;
  if ((ability == Ability::RemoveOpenFiles || ability == Ability::Flush) && !asked) {
    asked = true;
    struct statfs fs;
    struct stat st;
    constexpr decltype(fs.f_type) Fuse = 0x65735546;
    if (::statfs(".", &fs) == 0 && fs.f_type == Fuse) {
      Learn(Ability::RemoveOpenFiles);
      if (::stat(".", &st) == 0 && FlushReachesNothing(st.st_dev)) Learn(Ability::Flush);
    }
  }
  return lacks[static_cast<std::size_t>(ability)];
}

ErrorCode OpenExisting(const char* name, bool followLinks, int& handle, FileStatus& status) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
  int fd = AboveStandard(Retry([&] { return ::open(name, flags); }));
  if (fd < 0) return LastError();
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ErrorCode code = LastError();
    ::close(fd);
    return code;
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return IsDirectory;
  }
  status = StatusFrom(st);
  handle = fd;
  return 0;
}

ErrorCode CreateFile(const char* name, bool closed, int& handle) {
  // Never through a link, never into a file that is there already.
  mode_t mode = closed ? 0600 : 0666;
  int fd =
      Retry([&] { return ::open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); });
  if (fd < 0) return LastError();
  if (fd <= 2) {
    // As AboveStandard does, but a file made here that cannot be moved is removed again.
    int moved;
    if (ErrorCode code = Duplicate(fd, moved)) {
      RemoveCreated(name, fd);
      return code;
    }
    ::close(fd);
    fd = moved;
  }
  handle = fd;
  return 0;
}

void RemoveCreated(const char* name, int handle) {
  // A file unlinked while it is open stays on a FUSE file system as a hidden file until it is
  // closed, and for good when the file system's daemon goes first.
  struct stat open, named;
  bool known = ::fstat(handle, &open) == 0;
  ::close(handle);
  if (known && ::lstat(name, &named) == 0 && open.st_dev == named.st_dev &&
      open.st_ino == named.st_ino)
    ::unlink(name);
}

ErrorCode Read(int handle, void* buffer, std::size_t count, std::size_t& got) {
  ssize_t n = Retry([&] { return ::read(handle, buffer, count); });
  if (n < 0) {
    got = 0;
    return LastError();
  }
  got = static_cast<std::size_t>(n);
  return 0;
}

ErrorCode ReadAt(int handle, void* buffer, std::size_t count, std::int64_t offset,
                 std::size_t& got) {
  ssize_t n = Retry([&] { return ::pread(handle, buffer, count, static_cast<off_t>(offset)); });
  if (n < 0) {
    got = 0;
    return LastError();
  }
  got = static_cast<std::size_t>(n);
  return 0;
}

ErrorCode Write(int handle, const void* data, std::size_t count, std::size_t& written) {
  ssize_t n = Retry([&] { return ::write(handle, data, count); });
  if (n < 0) {
    written = 0;
    return LastError();
  }
  written = static_cast<std::size_t>(n);
  return 0;
}

ErrorCode Seek(int handle, std::int64_t distance, Origin origin, std::int64_t& position) {
  int whence = origin == Origin::Start ? SEEK_SET : origin == Origin::Current ? SEEK_CUR : SEEK_END;
  off_t result = ::lseek(handle, static_cast<off_t>(distance), whence);
  if (result < 0) return LastError();
  position = result;
  return 0;
}

ErrorCode Close(int handle) {
  // After EINTR the descriptor is gone on Linux; closing again could hit another file.
  if (::close(handle) != 0 && errno != EINTR) return LastError();
  return 0;
}

bool IsCharacterDevice(int handle) {
  struct stat st;
  // Pipes and sockets cannot be positioned either, so they answer like a terminal: the bytes
  // read ahead from them are not given back.
  return ::fstat(handle, &st) == 0 &&
         (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

ErrorCode QueryName(const char* name) {
  struct stat st;
  return ::lstat(name, &st) == 0 ? 0 : LastError();
}

// EINVAL: a file that has nothing to flush, such as one on a file system without the call.
ErrorCode FlushFile(int handle) {
  if (::fsync(handle) == 0) return 0;
  if (errno != EINVAL) return LastError();
  Learn(Ability::Flush);
  return 0;
}

ErrorCode GiveOwner(int handle, const Permissions& permissions) {
  if (::geteuid() != 0) return 0;
  if (::fchown(handle, permissions.owner, permissions.group) == 0) return 0;
  if (NoSuchCall(errno)) Learn(Ability::Owners);
  return LastError();
}

ErrorCode SetPermissions(int handle, const Permissions& permissions) {
  std::uint32_t mode = permissions.mode;
  ErrorCode noOwners = 0;
  if (::geteuid() == 0) {
    // The owner first: changing it clears set-user-ID bits that fchmod then sets.
    if (ErrorCode code = GiveOwner(handle, permissions)) {
      if (!NoSuchCall(code)) return code;
      noOwners = code;
    }
  } else if (::fchown(handle, static_cast<uid_t>(-1), permissions.group) != 0) {
    // A group the user may not give the file: its bits would serve the file's own group.
    ErrorCode code = LastError();
    if (NoSuchCall(code)) {
      Learn(Ability::Owners);
      noOwners = code;
    } else if (code != EPERM) {
      return code;
    }
    mode &= ~static_cast<std::uint32_t>(S_IRWXG | S_ISGID);
  }
  if (::fchmod(handle, mode) == 0) return noOwners;
  if (NoSuchCall(errno)) Learn(Ability::Modes);
  return LastError();
}

ErrorCode FlushDirectory(int handle) {
  int fd = AboveStandard(Retry([&] { return ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (fd < 0) {
    if (errno != EACCES) return LastError();
    // A directory its user may write but not read: its entries go with the whole file system.
    return ::syncfs(handle) == 0 ? 0 : LastError();
  }
  ErrorCode code = FlushFile(fd);
  ::close(fd);
  return code;
}

ErrorCode LookAtOpen(int handle, FileStatus& status) {
  struct stat st;
  if (::fstat(handle, &st) != 0) return LastError();
  status = StatusFrom(st);
  return 0;
}

ErrorCode LockFile(int handle) {
  if (Retry([&] { return ::flock(handle, LOCK_EX | LOCK_NB); }) == 0) return 0;
  if (errno != EWOULDBLOCK) Learn(Ability::Locks);
  return LastError();
}

ErrorCode Duplicate(int handle, int& copy) {
  copy = ::fcntl(handle, F_DUPFD_CLOEXEC, 3);
  return copy < 0 ? LastError() : 0;
}

ErrorCode LookAt(const char* name, bool followLinks, FileStatus& status) {
  struct stat st;
  if ((followLinks ? ::stat(name, &st) : ::lstat(name, &st)) != 0) return LastError();
  status = StatusFrom(st);
  return 0;
}

ErrorCode LookAtStep(const char* name, FileStatus& status, char* target, std::size_t capacity) {
  open_how how = {};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  int fd = static_cast<int>(
      Retry([&] { return ::syscall(SYS_openat2, AT_FDCWD, name, &how, sizeof how); }));
  struct stat st;
  ssize_t n = 0;
  if (fd < 0) {
    // Kernels before 5.6, and sandboxes that refuse the call: the entry by its name alone.
    if (errno != ENOSYS && errno != EPERM) return LastError();
    Learn(Ability::LookThroughNoLink);
    if (::lstat(name, &st) != 0) return LastError();
    if (S_ISLNK(st.st_mode)) n = ::readlink(name, target, capacity);
  } else {
    ErrorCode code = 0;
    if (::fstat(fd, &st) != 0) {
      code = LastError();
    } else if (S_ISLNK(st.st_mode) && (n = ::readlinkat(fd, "", target, capacity)) < 0) {
      code = LastError();
    }
    ::close(fd);
    if (code != 0) return code;
  }
  if (n < 0) return LastError();
  if (S_ISLNK(st.st_mode) && static_cast<std::size_t>(n) >= capacity) return NameTooLong;
  if (capacity > 0) target[n] = '\0';
  status = StatusFrom(st);
  return 0;
}

bool LeadsNowhere(ErrorCode code) { return code == ENOENT || code == ENOTDIR || code == ELOOP; }

ErrorCode Delete(const char* name) { return ::unlink(name) == 0 ? 0 : LastError(); }

ErrorCode Move(const char* oldName, const char* newName) {
  if (::renameat2(AT_FDCWD, oldName, AT_FDCWD, newName, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return LastError();
  // FAT, exFAT and many FUSE and network file systems know no such flag.
  Learn(Ability::RenameNoReplace);
  struct stat st;
  if (::lstat(newName, &st) == 0) return EEXIST;
  if (errno != ENOENT) return LastError();
  return Replace(oldName, newName);
}

ErrorCode Replace(const char* oldName, const char* newName) {
  return ::renameat2(AT_FDCWD, oldName, AT_FDCWD, newName, 0) == 0 ? 0 : LastError();
}

ErrorCode Exchange(const char* oldName, const char* newName) {
  if (::renameat2(AT_FDCWD, oldName, AT_FDCWD, newName, RENAME_EXCHANGE) == 0) return 0;
  // EINVAL: a file system without the flag; ENOSYS: a kernel without the call.
  if (errno == EINVAL || errno == ENOSYS) Learn(Ability::Exchange);
  return LastError();
}

ErrorCode Link(const char* existing, const char* newName) {
  if (::linkat(AT_FDCWD, existing, AT_FDCWD, newName, 0) != 0) {
    if (errno == EPERM || NoSuchCall(errno) || errno == EMLINK || errno == EXDEV)
      Learn(Ability::SecondNames);
    return LastError();
  }
  // Right after the link the file has two names. A new name that counts one, with an inode
  // number of its own and yet the size and modification time of `existing`, is a second name
  // of the file system's own (sshfs): the kernel cannot tell it from another file. It goes again,
  // and the file system is taken for one without second names. A file put under either name
  // meanwhile keeps them apart by its inode number or its times, and the link stays.
  struct stat made, named;
  if (::lstat(newName, &made) != 0 || made.st_nlink > 1 || ::lstat(existing, &named) != 0 ||
      named.st_ino == made.st_ino || named.st_dev != made.st_dev || !S_ISREG(made.st_mode) ||
      !S_ISREG(named.st_mode) || named.st_size != made.st_size ||
      named.st_mtim.tv_sec != made.st_mtim.tv_sec || named.st_mtim.tv_nsec != made.st_mtim.tv_nsec)
    return 0;
  if (::unlink(newName) != 0) return LastError();
  Learn(Ability::SecondNames);
  return EOPNOTSUPP;
}

std::uint32_t EffectiveUser() { return ::geteuid(); }

void WriteStandard(int handle, const void* data, std::size_t count) {
  ssize_t ignored = ::write(handle, data, count);
  (void)ignored;
}

ErrorCode WriteStandardWhole(int handle, const void* data, std::size_t count) {
  const char* bytes = static_cast<const char*>(data);
  while (count > 0) {
    std::size_t written;
    if (ErrorCode failed = Write(handle, bytes, count, written)) return failed;
    if (written == 0) return ENOSPC;
    bytes += written;
    count -= written;
  }
  return 0;
}

const char* ErrorText(ErrorCode code) { return std::strerror(code); }

void PrepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open gives the lowest free descriptor, which is this one.
      int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened != fd && opened >= 0) ::close(opened);
    }
  }
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
  ::dl_iterate_phdr(RecordMainProgram, nullptr);
}

void ExitNow(int code) { ::_exit(code); }

void InstallBreakHandler(void (*handler)()) {
  breakHandler = handler;
  struct sigaction action = {};
  action.sa_handler = OnBreakSignal;
  sigemptyset(&action.sa_mask);
  // The handler does not return, so a second break must be able to interrupt it.
  action.sa_flags = SA_RESTART | SA_NODEFER;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGQUIT, &action, nullptr);
}

bool ProgramFileName(char* buffer, std::size_t capacity) {
  if (capacity == 0) return false;
  ssize_t n = ::readlink("/proc/self/exe", buffer, capacity);
  if (n < 0 || static_cast<std::size_t>(n) >= capacity) return false;
  buffer[n] = '\0';
  return true;
}

std::uintptr_t ProgramOffset(const void* address) {
  return reinterpret_cast<std::uintptr_t>(address) - loadBias;
}

void* AllocateBlock(std::size_t size) { return std::malloc(size); }

void* AllocateClearedBlock(std::size_t size) { return std::calloc(1, size); }

void ReleaseBlock(void* block) { std::free(block); }

// Aligned to its size, an arena can be backed by huge pages: one page fault instead of 512 as it
// fills, and a sort that reaches its lines in random order misses far less in the TLB. The
// kernel places mappings one below the other, so the first try is usually aligned already.
ErrorCode AllocateArena(std::size_t size, void*& arena) {
  auto map = [](std::size_t length) -> unsigned char* {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
  };
  unsigned char* start = map(size);
  if (start == nullptr) return OutOfMemory;
  if (reinterpret_cast<std::uintptr_t>(start) % size != 0) {
    if (::munmap(start, size) != 0) return LastError();
    unsigned char* wide = map(2 * size);
    if (wide == nullptr) return OutOfMemory;
    std::size_t lead = (size - reinterpret_cast<std::uintptr_t>(wide) % size) % size;
    if ((lead != 0 && ::munmap(wide, lead) != 0) || ::munmap(wide + lead + size, size - lead) != 0)
      return LastError();
    start = wide + lead;
  }
  ::madvise(start, size, MADV_HUGEPAGE);  // a hint: without huge pages the arena works as well
  arena = start;
  return 0;
}

ErrorCode ReleaseArena(void* arena, std::size_t size) {
  return ::munmap(arena, size) == 0 ? 0 : LastError();
}

}  // namespace os
