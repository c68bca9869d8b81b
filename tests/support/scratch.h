// Scratch directories and whole-file reads and writes, for the tests and the fuzz targets alike:
// nothing here needs GoogleTest.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "test_only.h"

namespace testkit {

// Removes a tree, opening again first any directory in it that a test made unreadable.
inline void RemoveTree(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  if (fs::is_directory(fs::symlink_status(path, ignored))) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(path, ignored), end; !ignored && it != end;
         it.increment(ignored))
      entries.push_back(it->path());
    for (const fs::path& entry : entries) RemoveTree(entry);
  }
  fs::remove(path, ignored);
}

// Writes the file anew with exactly these bytes and this mode; false when it cannot.
inline bool WriteFile(const std::string& path, const std::string& bytes, int mode = 0644) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool written = true;
  for (std::size_t done = 0; written && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  // A file system without modes (FAT through FUSE) gives every file the same.
  written =
      (::fchmod(fd, static_cast<mode_t>(mode)) == 0 || errno == ENOSYS || errno == EOPNOTSUPP) &&
      written;
  return ::close(fd) == 0 && written;
}

// The bytes of a file, or nothing when it cannot be read.
inline std::optional<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    bytes.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return bytes;
}

// The bytes of a file, or "" when it cannot be read.
inline std::string ReadFile(const std::string& path) { return ReadWholeFile(path).value_or(""); }

// A fresh directory under $TMPDIR (or /tmp, or the base given), removed with its contents.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "bksort-test", const char* base = nullptr) {
    if (base == nullptr) base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  ~ScratchDir() { RemoveTree(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes, int mode = 0644) const {
    if (!WriteFile(*this / name, bytes, mode))
      throw std::runtime_error("cannot write " + (*this / name));
  }
  std::string Read(const std::string& name) const {
    std::optional<std::string> bytes = ReadAnyway(name);
    if (!bytes) throw std::runtime_error("cannot read " + (*this / name));
    return *bytes;
  }
  bool Exists(const std::string& name) const {
    struct stat st;
    return ::lstat((*this / name).c_str(), &st) == 0;
  }
  // The bytes of a file of the directory, also one whose mode lets no one read it (a mode-0
  // book): its owner reads it for a moment, with its mode put back at once.
  std::optional<std::string> ReadAnyway(const std::string& name) const {
    const std::string path = *this / name;
    if (std::optional<std::string> bytes = ReadWholeFile(path)) return bytes;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::chmod(path.c_str(), st.st_mode | S_IRUSR) != 0)
      return std::nullopt;
    std::optional<std::string> bytes = ReadWholeFile(path);
    ::chmod(path.c_str(), st.st_mode & 07777);
    return bytes;
  }
  // Every entry of the directory with its bytes (links and special files as "<link>" etc.).
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    DIR* dir = ::opendir(path_.c_str());
    if (dir == nullptr) return files;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::lstat((*this / name).c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        files[name] = ReadAnyway(name).value_or("<unreadable>");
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

 private:
  std::string path_;
};

}  // namespace testkit
