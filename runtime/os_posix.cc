#include "os.h"

#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace os {
namespace {

ErrorCode LastError() { return static_cast<ErrorCode>(errno); }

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

// A write by a user without the privilege to keep them clears a file's set-user-ID and
// set-group-ID bits, so a new file that must carry them gets its mode once more at its close.
struct LateMode {
  int handle = -1;
  mode_t mode = 0;
};
LateMode lateModes[8];

void KeepModeUntilClose(int handle, mode_t mode) {
  for (LateMode& late : lateModes) {
    if (late.handle == -1) {
      late = {handle, mode};
      return;
    }
  }
}

void OnBreakSignal(int) {
  if (breakHandler != nullptr) breakHandler();
}

bool lockTried = false;
// Set when the directory could not be opened to lock it (one the user may write but not read):
// each run then locks the books it reads and the new ones it writes instead, and a new book
// stays closed to everyone until it is locked.
bool lockFiles = false;

// True when another process holds the lock of the file.
bool LockedElsewhere(int fd) {
  return lockFiles && Retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0 && errno == EWOULDBLOCK;
}

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

ErrorCode OpenExisting(const char* name, int& handle, FileStatus& status) {
  int fd = Retry([&] { return ::open(name, O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return LastError();
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ErrorCode code = LastError();
    ::close(fd);
    return code;
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return EISDIR;
  }
  if (LockedElsewhere(fd)) {
    ::close(fd);
    return EWOULDBLOCK;
  }
  status.identity = IdentityOf(st);
  status.permissions = Permissions{static_cast<std::uint32_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
  handle = fd;
  return 0;
}

ErrorCode CreateFile(const char* name, const Permissions* model, int& handle) {
  // Never through a link, never into a file that is there already. With a model the file
  // starts private, so that no one can open it before it has the model's permissions; without
  // the directory's lock it starts closed even to its owner, until it is locked.
  mode_t mode = model == nullptr ? 0666 : lockFiles ? 0 : S_IRUSR | S_IWUSR;
  int fd = Retry([&] { return ::open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); });
  if (fd < 0) return LastError();
  if (LockedElsewhere(fd)) {
    ::close(fd);
    return EWOULDBLOCK;
  }
  if (model != nullptr) {
    // The owner first: changing it clears set-user-ID bits that fchmod then restores.
    if ((::geteuid() == 0 && ::fchown(fd, model->owner, model->group) != 0) ||
        ::fchmod(fd, model->mode) != 0) {
      ErrorCode code = LastError();
      ::close(fd);
      return code;
    }
    if ((model->mode & (S_ISUID | S_ISGID)) != 0) KeepModeUntilClose(fd, model->mode);
  }
  handle = fd;
  return 0;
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
  for (LateMode& late : lateModes) {
    if (late.handle != handle) continue;
    late.handle = -1;
    if (::fchmod(handle, late.mode) != 0) {
      ErrorCode code = LastError();
      ::close(handle);
      return code;
    }
  }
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

ErrorCode Identify(const char* name, bool followLinks, FileIdentity& identity, bool& isLink) {
  struct stat st;
  if ((followLinks ? ::stat(name, &st) : ::lstat(name, &st)) != 0) return LastError();
  identity = IdentityOf(st);
  isLink = S_ISLNK(st.st_mode);
  return 0;
}

bool LeadsNowhere(ErrorCode code) { return code == ENOENT || code == ENOTDIR || code == ELOOP; }

ErrorCode Delete(const char* name) { return ::unlink(name) == 0 ? 0 : LastError(); }

ErrorCode Move(const char* oldName, const char* newName) {
  if (::renameat2(AT_FDCWD, oldName, AT_FDCWD, newName, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return LastError();
  // File systems without the no-replace flag: a hard link refuses an existing name too.
  if (::link(oldName, newName) != 0) return LastError();
  if (::unlink(oldName) != 0) {
    ErrorCode code = LastError();
    ::unlink(newName);
    return code;
  }
  return 0;
}

ErrorCode LockCurrentDirectory() {
  if (lockTried) return 0;
  lockTried = true;
  int fd = Retry([&] { return ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    lockFiles = true;
    return 0;
  }
  // The descriptor stays open, and the lock held, until the process ends.
  if (Retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return 0;
  ErrorCode code = LastError();
  ::close(fd);
  return code == EWOULDBLOCK ? code : 0;
}

void WriteStandard(int handle, const void* data, std::size_t count) {
  ssize_t ignored = ::write(handle, data, count);
  (void)ignored;
}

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

void ReleaseBlock(void* block) { std::free(block); }

// Aligned to its size, an arena can be backed by huge pages: one page fault instead of 512 as it
// fills, and a sort that reaches its lines in random order misses far less in the TLB. The
// kernel places mappings one below the other, so the first try is usually aligned already.
void* AllocateArena(std::size_t size) {
  auto map = [](std::size_t length) -> unsigned char* {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
  };
  unsigned char* arena = map(size);
  if (arena == nullptr) return nullptr;
  if (reinterpret_cast<std::uintptr_t>(arena) % size != 0) {
    ::munmap(arena, size);
    unsigned char* wide = map(2 * size);
    if (wide == nullptr) return nullptr;
    std::size_t lead = (size - reinterpret_cast<std::uintptr_t>(wide) % size) % size;
    if (lead != 0) ::munmap(wide, lead);
    ::munmap(wide + lead + size, size - lead);
    arena = wide + lead;
  }
  ::madvise(arena, size, MADV_HUGEPAGE);  // a hint: without huge pages the arena works as well
  return arena;
}

void ReleaseArena(void* arena, std::size_t size) { ::munmap(arena, size); }

}  // namespace os
